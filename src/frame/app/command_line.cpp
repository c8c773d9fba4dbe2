/*
 * Turns the process's arguments into a CommandLine and applies its CPU limit. Parsing stops at the
 * first bad argument and returns an error; when a flag is repeated, the last value wins.
 */
#include "frame/app/command_line.h"

#include <fmt/format.h>
#include <sched.h>

#include <charconv>

namespace tavix::app {

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Failf("unexpected argument {:?}", arg);
    // One or two dashes are dropped, so "--prop=a=b" leaves "prop=a=b", which splits at the first
    // "=" into "prop" and "a=b".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    if (name != "prop" && name != "procs") return Failf("flag provided but not defined: -{}", name);
    if (!has_value) {
      if (i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
      // The next argument is taken as it stands, even one starting with a dash, and the loop skips
      // it.
      value = args[++i];
    }
    if (name == "prop") {
      out.prop = value;
    } else {
      int n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole text must be one int: "4x" stops early at "x", and empty or overflowing text
      // sets ec.
      if (ec != std::errc() || ptr != value.data() + value.size()) {
        return Failf("invalid value {:?} for flag -procs: parse error", value);
      }
      out.procs = n;
    }
  }
  return out;
}

std::string Usage(const std::string& program) {
  return fmt::format(
      "NAME:\n   {} - Tavix Directory Backend\n\nUSAGE:\n   {} [options]\n\nOPTIONS:\n"
      "   -prop value    path of app props\n"
      "   -procs value   how many procs used (default: the number of CPUs)\n"
      "   -h, --help     show help\n",
      program, program);
}

// Picks the lowest-numbered allowed CPUs: with 2, 3 and 6 allowed, 2 gives CPUs 2 and 3. The mask
// is set on the calling thread and inherited by threads it creates later, so call this before
// starting others.
void ApplyProcs(int procs) {
  if (procs < 1) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < procs; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (taken > 0) sched_setaffinity(0, sizeof(chosen), &chosen);
}

}  // namespace tavix::app
