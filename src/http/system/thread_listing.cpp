#include "http/system/thread_listing.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "lib/utils/file.h"

namespace tavix::system {
namespace {

namespace fs = std::filesystem;

struct ThreadInfo {
  std::string name;
  char state = '?';
};

// "<tid> (<name>) <state> ...": the name may itself hold blanks and
// parentheses, so it ends at the last ")".
std::optional<ThreadInfo> ReadStat(const fs::path& dir) {
  auto stat = utils::ReadWholeFile((dir / "stat").string(), {.max_bytes = 4096});
  if (!stat) return std::nullopt;
  auto open = stat->find('(');
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= stat->size()) {
    return std::nullopt;
  }
  return ThreadInfo{stat->substr(open + 1, close - open - 1), (*stat)[close + 2]};
}

}  // namespace

Result<std::string> ListThreads(const std::string& task_dir) {
  std::error_code ec;
  fs::directory_iterator it(task_dir, ec);
  if (ec) return Failf("read {}: {}", task_dir, ec.message());
  std::map<std::pair<std::string, char>, size_t> groups;
  size_t total = 0;
  std::string self_name;
  const std::string self = std::to_string(::syscall(SYS_gettid));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Failf("read {}: {}", task_dir, ec.message());
    // A thread that ended meanwhile has no stat left: it is not counted.
    auto info = ReadStat(it->path());
    if (!info) continue;
    ++total;
    ++groups[{info->name, info->state}];
    if (it->path().filename() == self) self_name = info->name;
  }
  std::vector<std::pair<std::pair<std::string, char>, size_t>> sorted(groups.begin(), groups.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = fmt::format("{} threads\n\n", total);
  for (const auto& [key, count] : sorted) {
    out += fmt::format("{} x {} [{}]\n", count, key.first, key.second);
  }
  out += fmt::format("\nthread {} ({}), the one writing this file:\n{}", self, self_name,
                     CaptureStack(1));
  return out;
}

}  // namespace tavix::system
