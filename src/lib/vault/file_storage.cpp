/*
 * Keeps a vault body in one file and supplies the atomic replacement its writes go through. The
 * new content is built in a temporary file beside the target, and the rename is the step that
 * makes it visible. A failure up to and including the rename removes the temporary file and leaves
 * the target alone; an error after it means that the new content is in place but its folder entry
 * may not be on disk yet.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/utils/file.h"
#include "lib/vault/storage.h"

namespace tavix::vault {
namespace {

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error::Newf("{} {}: {}", what, path, std::strerror(err));
}

// Writes all of `data`, retrying interrupted and partial writes.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

class FileVaultStorage : public VaultStorage {
 public:
  explicit FileVaultStorage(std::string path) : file_(std::move(path)) {}

  Result<std::optional<std::string>> Read() override {
    struct stat st;
    if (::stat(file_.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return Fail(ErrnoError("stat", file_, errno));
    }
    auto data = utils::ReadWholeFile(file_);
    if (!data) return Fail(data.error());
    return std::optional<std::string>(std::move(*data));
  }

  Status Write(std::string_view data) override { return WriteFileAtomic(file_, data, 0600); }

 private:
  const std::string file_;
};

}  // namespace

std::unique_ptr<VaultStorage> NewFileVaultStorage(std::string path) {
  return std::make_unique<FileVaultStorage>(std::move(path));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // mkostemp fills in the X characters in place, so the string must be writable. Sharing the
  // target's folder keeps the rename within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with permission 0600
  if (fd < 0) return Fail(ErrnoError("create temporary file for", path, errno));
  // Callers build the error before this runs, so close and unlink cannot disturb the errno it
  // reports.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", tmp, errno));
  if (auto st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync", tmp, errno));
  // `fail` is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", tmp, err));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, which means the current folder.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(ErrnoError("open folder", dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(ErrnoError("fsync folder", dir, err));
  return Ok();
}

}  // namespace tavix::vault
