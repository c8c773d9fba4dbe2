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

// The lock is held by another process.
class FileLockedNode : public ErrorNode {
 public:
  explicit FileLockedNode(std::string path) : path_(std::move(path)) {}
  std::string Text() const override { return path_ + " is locked by another process"; }

 private:
  std::string path_;
};

// Creates `path` (0600) if needed and locks it without waiting; fails at once
// with a FileLockedNode when another process holds the lock, and with the
// system's reason when the file cannot be opened or locked.
Result<std::unique_ptr<FileLock>> LockFileExclusive(const std::string& path);

}  // namespace tavix::utils
