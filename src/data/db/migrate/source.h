// A folder of numbered migration files: "<version>_<title>.up.sql" and
// "<version>_<title>.down.sql".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::db::migrate {

class Source {
 public:
  // Reads the folder's listing. A ".sql" file whose name does not follow the
  // pattern, or two files for the same version and direction, are errors;
  // other files are ignored.
  static Result<Source> Open(const std::string& dir);
  // Opens a source address; only "file://<folder>" is known.
  static Result<Source> OpenURL(std::string_view url);

  bool empty() const { return files_.empty(); }
  std::optional<int64_t> First() const;
  std::optional<int64_t> Last() const;
  bool Has(int64_t version) const { return files_.contains(version); }
  // The version before / after `version`; none when `version` is the first /
  // last one or is not in the folder.
  std::optional<int64_t> Prev(int64_t version) const;
  std::optional<int64_t> Next(int64_t version) const;
  // The file's SQL; nothing when the version has no file of that direction.
  Result<std::optional<std::string>> ReadUp(int64_t version) const;
  Result<std::optional<std::string>> ReadDown(int64_t version) const;

 private:
  struct Files {
    std::string up, down;  // paths; empty when absent
  };
  static Result<std::optional<std::string>> Read(const std::string& path);

  std::map<int64_t, Files> files_;
};

// The scheme of a source address ("file" for "file:///x").
Result<std::string> SchemeFromURL(std::string_view url);

}  // namespace tavix::db::migrate
