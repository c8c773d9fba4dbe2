/*
 * Takes a non-waiting flock on a file created on demand and hands the descriptor to a FileLock,
 * whose destructor closes it.
 */
#include "lib/utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavix::utils {

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileLock>> LockFileExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may change errno; EWOULDBLOCK tells a held lock from other
    // failures.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error(std::make_shared<FileLockedNode>(path)));
    return Failf("lock {}: {}", path, std::strerror(err));
  }
  return std::make_unique<FileLock>(fd);
}

}  // namespace tavix::utils
