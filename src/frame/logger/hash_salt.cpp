/*
 * Keeps one random salt per folder, so that hashes stay comparable between runs. A stored salt
 * that is not empty is returned as it is; otherwise a new one is written to a temporary file and
 * published under the final name in one step. When another process publishes first, its salt is
 * returned instead of the new one.
 */
#include "frame/logger/hash_salt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/utils/file.h"
#include "lib/utils/random.h"

namespace tavix::logger {
namespace {

constexpr std::string_view kSaltFile = "log.salt";
constexpr size_t kSaltLength = 32;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  auto text = utils::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  return Trim(std::move(*text));
}

}  // namespace

std::string RandomHashSalt() { return utils::RandStringBytes(kSaltLength); }

Result<std::string> LoadOrCreateHashSalt(const std::string& dir) {
  std::string base = dir.empty() ? "." : dir;
  // The temporary name is this path plus a suffix, which keeps both in one folder; link and rename
  // need them on the same file system.
  std::string path = base + "/" + std::string(kSaltFile);
  if (auto existing = ReadFile(path); existing && !existing->empty()) return *existing;

  // Write a complete file aside, then link it into place: a concurrent start
  // either wins the link or reads the winner's salt.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Failf("create {}: {}", tmpl, std::strerror(errno));
  ::fchmod(fd, 0600);
  std::string salt = RandomHashSalt();
  std::string content = salt + "\n";
  // A short write counts as a failure too, and the data is synced before the name exists, so the
  // final name gets only complete content.
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fsync(fd) == 0;
  // Saved before close and unlink, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmpl.c_str());
    return Failf("write {}: {}", tmpl, std::strerror(err));
  }
  // Unlike rename, link fails with EEXIST instead of replacing a file, so it cannot overwrite a
  // salt already in use.
  if (::link(tmpl.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) {
      auto existing = ReadFile(path);
      if (existing && !existing->empty()) {
        ::unlink(tmpl.c_str());
        return *existing;
      }
      // An empty leftover: replace it.
      if (::rename(tmpl.c_str(), path.c_str()) == 0) return salt;
      err = errno;
    }
    ::unlink(tmpl.c_str());
    return Failf("keep {}: {}", path, std::strerror(err));
  }
  ::unlink(tmpl.c_str());
  return salt;
}

}  // namespace tavix::logger
