/*
 * Turns a folder of SQL migration files into a map from version to the paths of its up and down
 * scripts, and answers lookups on that map. Open looks at file names alone, through ParseName, and
 * gives up on the whole folder at the first malformed or duplicate one. The SQL is read from disk
 * at each ReadUp or ReadDown call, so an edit made after Open is still seen.
 */
#include "data/db/migrate/source.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/utils/file.h"

namespace tavix::db::migrate {
namespace {

namespace fs = std::filesystem;

struct ParsedName {
  int64_t version = 0;
  bool up = false;
};

// "<digits>_<title>.up.sql" or "<digits>_<title>.down.sql"; the title may be
// empty but holds no dot.
std::optional<ParsedName> ParseName(std::string_view name) {
  ParsedName p;
  std::string_view rest;
  if (name.ends_with(".up.sql")) {
    p.up = true;
    rest = name.substr(0, name.size() - 7);
  } else if (name.ends_with(".down.sql")) {
    rest = name.substr(0, name.size() - 9);
  } else {
    return std::nullopt;
  }
  // Without an underscore, substr(0, npos) takes the whole rest, so "12.up.sql" is version 12 with
  // no title.
  size_t us = rest.find('_');
  std::string_view digits = rest.substr(0, us);
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so from_chars below cannot
  // overflow and its result goes unchecked.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (us != std::string_view::npos && rest.substr(us + 1).find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  if (us == std::string_view::npos && digits.size() != rest.size()) return std::nullopt;
  // Leading zeros drop out: "0007_a.up.sql" and "7_b.up.sql" are both version 7, and Open reports
  // the second as a duplicate.
  std::from_chars(digits.data(), digits.data() + digits.size(), p.version);
  return p;
}

}  // namespace

Result<std::string> SchemeFromURL(std::string_view url) {
  if (url.empty()) return Fail("URL cannot be empty");
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("no scheme");
  return std::string(url.substr(0, colon));
}

Result<Source> Source::OpenURL(std::string_view url) {
  constexpr std::string_view kFile = "file://";
  if (!url.starts_with(kFile)) return Failf("unknown migration source {}", url);
  return Open(std::string(url.substr(kFile.size())));
}

Result<Source> Source::Open(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Failf("open {}: {}", dir, ec.message());
  Source src;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".sql")) continue;
    auto parsed = ParseName(name);
    if (!parsed) return Failf("malformed migration file name {}", name);
    // The first file of a version creates the entry and the other direction fills it. The listing
    // comes in no fixed order; the map sorts by number.
    Files& f = src.files_[parsed->version];
    std::string& slot = parsed->up ? f.up : f.down;
    if (!slot.empty()) {
      return Failf("duplicate migration file {} for version {}", name, parsed->version);
    }
    slot = entry.path().string();
  }
  return src;
}

std::optional<int64_t> Source::First() const {
  if (files_.empty()) return std::nullopt;
  return files_.begin()->first;
}

std::optional<int64_t> Source::Last() const {
  if (files_.empty()) return std::nullopt;
  return files_.rbegin()->first;
}

std::optional<int64_t> Source::Prev(int64_t version) const {
  auto it = files_.find(version);
  if (it == files_.end() || it == files_.begin()) return std::nullopt;
  return std::prev(it)->first;
}

std::optional<int64_t> Source::Next(int64_t version) const {
  auto it = files_.find(version);
  if (it == files_.end() || std::next(it) == files_.end()) return std::nullopt;
  return std::next(it)->first;
}

Result<std::optional<std::string>> Source::ReadUp(int64_t version) const {
  auto it = files_.find(version);
  if (it == files_.end()) return Failf("no migration found for version {}", version);
  return Read(it->second.up);
}

Result<std::optional<std::string>> Source::ReadDown(int64_t version) const {
  auto it = files_.find(version);
  if (it == files_.end()) return Failf("no migration found for version {}", version);
  return Read(it->second.down);
}

Result<std::optional<std::string>> Source::Read(const std::string& path) {
  // An absent file answers nothing, which differs from a file that exists but is empty.
  if (path.empty()) return std::optional<std::string>();
  auto text = utils::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tavix::db::migrate
