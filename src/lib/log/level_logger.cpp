/*
 * Carries log entries from named loggers to hooks and a text output. LevelLogger and the
 * LevelEntry objects made from it pass message and fields to a StructuredLogger, which tests the
 * level against a bit mask, fires that level's hooks and then writes one formatted line. The mask
 * is read without the mutex, so a disabled level costs one atomic load. New loggers come from a
 * process-wide factory slot, and while that is empty they get a discarding output.
 */
#include "lib/log/level_logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "lib/strings/quote.h"
#include "lib/timefmt/civil_time.h"

namespace tavix::log {
namespace {

// Log and the StructuredLogger constructor ask Discards() first, so no line is formatted for this
// output.
class DiscardingOutput : public Output {
 public:
  Status Write(std::string_view) override { return Ok(); }
  bool Discards() const override { return true; }
};

class StandardOutput : public Output {
 public:
  Status Write(std::string_view line) override {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
      return Fail("short write to standard output");
    }
    // Flushed per line, so the text does not wait in the stdio buffer.
    std::fflush(stdout);
    return Ok();
  }
  bool IsTerminal() const override { return isatty(STDOUT_FILENO) == 1; }
};

// A function-local static is built on first use, so loggers created during static initialization
// find it ready. No lock guards it: install the factory before other threads create loggers.
LoggerFactory& FactorySlot() {
  static LoggerFactory factory;
  return factory;
}

// An empty value passes as bare, so Pair writes it as "key=" with no quotes.
bool IsBareValue(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string Pair(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += IsBareValue(value) ? std::string(value) : strings::Quote(value);
  return out;
}

std::string EntryTime(const Entry& entry) {
  const timefmt::CivilTime c = timefmt::LocalTime(entry.time);
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", c.month, c.day, c.hour, c.minute,
                     c.second, c.Millis());
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FieldText(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string LinePrefix(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("[{}:{:3d}] ", file, loc.line());
}

std::shared_ptr<Output> DiscardOutput() { return std::make_shared<DiscardingOutput>(); }
std::shared_ptr<Output> StdoutOutput() { return std::make_shared<StandardOutput>(); }

// The terminal form puts a colored level and the time first and leaves field values unquoted; the
// other form is key=value pairs, quoted where IsBareValue refuses the text. The time holds a blank
// and colons, so it is always quoted there.
std::string FormatTextLine(const Entry& entry, bool terminal) {
  std::string line;
  if (terminal) {
    std::string level(LevelText(entry.level));
    std::string upper;
    // Four letters at most keep the column even: "warning" becomes "WARN".
    for (size_t i = 0; i < 4 && i < level.size(); ++i)
      upper += static_cast<char>(toupper(level[i]));
    int color = 36;  // blue for info and below
    // Lower values are more severe, so this takes in panic and fatal too.
    if (entry.level <= Level::kError) {
      color = 31;
    } else if (entry.level == Level::kWarning) {
      color = 33;
    } else if (entry.level >= Level::kDebug) {
      color = 37;
    }
    // Messages under 44 characters are padded so that the fields after them line up.
    line =
        fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44}", color, upper, EntryTime(entry), entry.message);
    for (const auto& [k, v] : entry.fields) {
      line += fmt::format(" \x1b[{}m{}\x1b[0m={}", color, k, FieldText(v));
    }
    line += '\n';
    return line;
  }
  line = Pair("time", EntryTime(entry));
  line += ' ';
  line += Pair("level", LevelText(entry.level));
  if (!entry.message.empty()) {
    line += ' ';
    line += Pair("msg", entry.message);
  }
  for (const auto& [k, v] : entry.fields) {
    line += ' ';
    line += Pair(k, FieldText(v));
  }
  line += '\n';
  return line;
}

namespace {
uint32_t Bit(Level level) { return 1u << static_cast<int>(level); }
}  // namespace

StructuredLogger::StructuredLogger(std::shared_ptr<Output> output, Level threshold)
    : StructuredLogger(std::move(output), threshold, threshold) {}

StructuredLogger::StructuredLogger(std::shared_ptr<Output> output, Level threshold,
                                   Level output_level)
    : output_(output ? std::move(output) : DiscardOutput()),
      threshold_(threshold),
      output_level_(output_level) {
  // One bit for each level the output takes: with both limits at kInfo (4), bits 0 to 4 are set,
  // giving 31. A discarding output adds none, which leaves the logger disabled until a hook is
  // added.
  uint32_t bits = 0;
  if (!output_->Discards()) {
    for (int l = 0; l <= static_cast<int>(std::min(threshold_, output_level_)); ++l) {
      bits |= Bit(static_cast<Level>(l));
    }
  }
  levels_.store(bits, std::memory_order_relaxed);
}

void StructuredLogger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  uint32_t bits = levels_.load(std::memory_order_relaxed);
  for (Level level : hook->Levels()) {
    hooks_[level].push_back(hook);
    // A hook may list levels above the threshold, but their bits stay clear, so Log returns before
    // reaching it.
    if (level <= threshold_) bits |= Bit(level);
  }
  levels_.store(bits, std::memory_order_relaxed);
}

bool StructuredLogger::Enabled(Level level) const {
  return (levels_.load(std::memory_order_relaxed) & Bit(level)) != 0;
}

void StructuredLogger::SetExitAction(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

// Runs the exit action, if one is set, and ends the process itself should the action return.
void StructuredLogger::Exit(int status) {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    // Copied so that the action runs unlocked; it may log, and Log takes the same non-recursive
    // mutex.
    exit = exit_;
  }
  if (exit) exit(status);
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output is pushed out first.
  std::fflush(nullptr);
  std::_Exit(status);
}

// Hooks fire in the order they were added, all on the same entry, so later hooks and the written
// line see earlier changes. Routing still follows the level argument, even if a hook changes
// entry.level.
void StructuredLogger::Log(Level level, std::string message, const Fields& fields) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), fields};
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    auto it = hooks_.find(level);
    // The list is copied so that hooks run without the lock and may themselves log or add hooks.
    if (it != hooks_.end()) hooks = it->second;
  }
  for (const auto& hook : hooks) {
    auto st = hook->Fire(entry);
    if (!st) {
      std::string text = fmt::format("Failed to fire hook: {}\n", st.error().Text());
      std::fwrite(text.data(), 1, text.size(), stderr);
      // A failed hook stops the ones after it, but the line is still written below.
      break;
    }
  }
  // The mask may have let this entry in for a hook alone, so the output's own limit is tested
  // again.
  if (output_->Discards() || level > output_level_) return;
  // Held across the write so that lines from different threads do not mix. An Output must not log
  // through this same logger, as that would lock the mutex twice.
  std::lock_guard lock(mu_);
  auto st = output_->Write(FormatTextLine(entry, output_->IsTerminal()));
  if (!st) {
    std::string text = fmt::format("Failed to write to log, {}\n", st.error().Text());
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

LevelLogger::LevelLogger(std::string name, Level level, std::shared_ptr<StructuredLogger> logger)
    : name_(std::move(name)), level_(level), logger_(std::move(logger)) {}

// Goes back through CreateLogger instead of sharing logger_, so a child of a logger made before
// the factory was installed still gets the factory's logger. Child "db" of "api" is named
// "api-db".
LoggerPtr LevelLogger::CreateChildLogger(std::string_view child) {
  return CreateLogger(fmt::format("{}-{}", name_, child), level_);
}

LoggerPtr LevelLogger::WithField(std::string_view key, FieldValue value) {
  Fields fields;
  fields[std::string(key)] = std::move(value);
  // shared_from_this needs this logger to be owned by a shared_ptr already; otherwise it throws.
  // The new entry keeps its parent alive.
  return std::make_shared<LevelEntry>(shared_from_this(), std::move(fields));
}

void LevelLogger::Write(Level level, std::string message) {
  logger_->Log(level, std::move(message), {});
}

void LevelLogger::Exit() { logger_->Exit(1); }

bool LevelLogger::Enabled(Level level) const { return logger_->Enabled(level); }

LevelEntry::LevelEntry(std::shared_ptr<LevelLogger> parent, Fields fields)
    : parent_(std::move(parent)), fields_(std::move(fields)) {}

// The child starts without this entry's fields, since the parent creates it.
LoggerPtr LevelEntry::CreateChildLogger(std::string_view child) {
  return parent_->CreateChildLogger(child);
}

LoggerPtr LevelEntry::WithField(std::string_view key, FieldValue value) {
  // Works on a copy, so this entry keeps its own fields; a repeated key takes the new value. The
  // result hangs off the same parent, so chained calls do not nest.
  Fields fields = fields_;
  fields[std::string(key)] = std::move(value);
  return std::make_shared<LevelEntry>(parent_, std::move(fields));
}

void LevelEntry::Write(Level level, std::string message) {
  // Bypasses the parent's Write, which would pass an empty field set.
  parent_->structured().Log(level, std::move(message), fields_);
}

void LevelEntry::Exit() {
  parent_->Exit();
  std::abort();
}

void SetLoggerFactory(LoggerFactory factory) { FactorySlot() = std::move(factory); }
bool HasLoggerFactory() { return static_cast<bool>(FactorySlot()); }

// Without a factory the logger gets its own discarding StructuredLogger, and it keeps that even
// after a factory is installed.
LoggerPtr CreateLogger(std::string_view name, Level level) {
  if (auto& factory = FactorySlot()) return factory(std::string(name), level);
  return std::make_shared<LevelLogger>(std::string(name), level,
                                       std::make_shared<StructuredLogger>(DiscardOutput(), level));
}

LoggerPtr CreateDebugLogger(std::string_view name) { return CreateLogger(name, Level::kDebug); }

}  // namespace tavix::log
