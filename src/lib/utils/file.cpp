/*
 * Reads and replaces whole files through raw descriptors. ReadWholeFile opens first and checks the
 * open descriptor, so the type and size belong to the file it then reads. ReplaceFile fills a
 * temporary file and renames it into place as the last step. In both, a local fail lambda does the
 * clean-up for errors after the open.
 */
#include "lib/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavix::utils {

Result<std::string> ReadWholeFile(const std::string& path, ReadLimits limits) {
  // Non-blocking, so that opening a FIFO with no writer returns at once.
  int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  // The Error argument is built before this body runs, so its errno text is taken before close can
  // change it.
  auto fail = [&](Error e) -> Result<std::string> {
    ::close(fd);
    return Fail(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::Newf("read {}: {}", path, std::strerror(errno)));
  if (limits.regular_only && !S_ISREG(st.st_mode)) {
    return fail(Error::Newf("{} is not a regular file", path));
  }
  auto too_large = [&] {
    return Error::Newf("{} is larger than {} bytes", path, limits.max_bytes);
  };
  // Refuses by the reported size before reading anything; with a bound of 10, a file of 10 bytes
  // passes and one of 11 does not.
  if (limits.max_bytes > 0 && S_ISREG(st.st_mode) &&
      static_cast<uintmax_t>(st.st_size) > limits.max_bytes) {
    return fail(too_large());
  }
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Newf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is bounded all the same.
    if (limits.max_bytes > 0 && out.size() > limits.max_bytes) return fail(too_large());
  }
  ::close(fd);
  return out;
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string dir = ".";
  std::string base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // The same folder keeps the rename within one file system. "a/b" gives "a/.b.XXXXXX", "/b" gives
  // "/.b.XXXXXX" and "b" gives "./.b.XXXXXX".
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Failf("create {}: {}", path, std::strerror(errno));
  auto fail = [&](std::string_view what) -> Status {
    Error e = Error::Newf("{} {}: {}", what, path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemp creates the file with 0600, so the wanted mode is set here, unaffected by the umask.
  if (::fchmod(fd, mode) != 0) return fail("create");
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  int closed = ::close(fd);
  // Marks the descriptor as gone, so that fail does not close it a second time.
  fd = -1;
  if (closed != 0) return fail("write");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return Ok();
}

}  // namespace tavix::utils
