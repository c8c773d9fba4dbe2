// An exclusive lock on a file, held until the object goes away (or the
// process ends), for "one process per folder" rules.
#pragma once

#include <memory>
#include <string>

#include "lib/errors/error.h"

namespace tavix::utils {

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Creates `path` (0600) if needed and locks it without waiting; fails at once
// when another process holds the lock ("<path> is locked by another process").
Result<std::unique_ptr<FileLock>> LockFileExclusive(const std::string& path);

}  // namespace tavix::utils
