/*
 * Copies directory trees with direct system calls, putting real files and folders where the source
 * has symbolic links. CopyDir fixes the canonical root, then CopyDirIn and CopyLink call each
 * other over one shared Walk: the first lists a directory and dispatches on the type of each
 * entry, the second decides whether a link is followed. CopyFile and MkdirAll do the creating and
 * also work on their own. CopyDirIn prints the failures of files and plain sub-directories and
 * goes on, but stops its listing at a failed link.
 */
#include "lib/utils/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tavix::utils {
namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument, so that a caller can save errno before a call that may
// change it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Whether `path` is `root` or lies below it; both canonical.
bool Within(const fs::path& path, const fs::path& root) {
  // Compared by element, not as text: for root /a/b, the path /a/bc differs at the third element
  // and is outside, while /a/b/c uses up the whole root.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

Status CopyBytes(int in, int out, const std::string& src, const std::string& dst) {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", src, errno));
    if (n == 0) return Ok();
    // write may take fewer bytes than asked, so off advances until the whole chunk is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SysError("write", dst, errno));
      off += w;
    }
  }
}

// One CopyDir call: the canonical root of the tree and the canonical
// directories being copied right now (to see a link cycle).
struct Walk {
  fs::path root;
  std::vector<fs::path> active;
};

Status CopyDirIn(Walk& walk, const std::string& src, const std::string& dst);

Status CopyLink(Walk& walk, const std::string& link, const std::string& dst) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return Failf("failed to read symlink {}: {}", link, ec.message());
  // A relative target counts from the link's own folder: /a/x pointing to b gives /a/b.
  if (!target.is_absolute()) target = fs::path(link).parent_path() / target;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return Failf("failed to stat symlink target {}: {}", target.string(), std::strerror(errno));
  }
  // Resolves ".." and further links first, because the root check and the cycle check compare
  // canonical paths.
  fs::path real = fs::canonical(target, ec);
  if (ec) return Failf("failed to stat symlink target {}: {}", target.string(), ec.message());
  if (!Within(real, walk.root)) {
    PrintLine(fmt::format("skip symlink {}: target {} is outside {}", link, real.string(),
                          walk.root.string()));
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    // With /a and /a/b active, a link in /a/b to ".." resolves to /a and is skipped; following it
    // would recurse without end.
    if (std::find(walk.active.begin(), walk.active.end(), real) != walk.active.end()) {
      PrintLine(fmt::format("skip symlink {}: it leads back to {}", link, real.string()));
      return Ok();
    }
    if (auto s = CopyDirIn(walk, target.string(), dst); !s) {
      return Fail(
          Error::Wrapf(s.error(), "failed to copy symlink directory contents {}", target.string()));
    }
    return Ok();
  }
  if (auto s = CopyFile(target.string(), dst); !s) {
    return Fail(
        Error::Wrapf(s.error(), "failed to copy symlink file contents {}", target.string()));
  }
  return Ok();
}

Status CopyDirIn(Walk& walk, const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(SysError("stat", src, errno));
  if (auto s = MkdirAll(dst, st.st_mode & 0777); !s) return s;

  std::error_code ec;
  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) return Fail(SysError("open", src, errno));
  // The names are collected and the directory closed before any recursion, so depth adds no open
  // descriptors; sorting makes the order of the copies repeatable.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  fs::path real = fs::canonical(src, ec);
  if (ec) return Failf("stat {}: {}", src, ec.message());
  walk.active.push_back(real);
  Status result = Ok();
  for (const auto& name : names) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    struct stat entry {};
    if (::lstat(from.c_str(), &entry) != 0) {
      PrintLine(SysError("lstat", from, errno).Text());
      continue;
    }
    if (S_ISLNK(entry.st_mode)) {
      if (auto s = CopyLink(walk, from, to); !s) {
        result = s;
        break;
      }
    } else if (S_ISDIR(entry.st_mode)) {
      if (auto s = CopyDirIn(walk, from, to); !s) PrintLine(s.error().Text());
    } else if (auto s = CopyFile(from, to); !s) {
      PrintLine(s.error().Text());
    }
  }
  // Also reached after the break, so active again holds just the directories above this one.
  walk.active.pop_back();
  return result;
}

}  // namespace

Status MkdirAll(const std::string& path, mode_t perm) {
  fs::path prefix;
  // For /a/b this tries /, /a and /a/b in turn. mkdir fails on those that exist, and the stat then
  // lets the loop go on if they are directories.
  for (const auto& part : fs::path(path)) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), perm) == 0) continue;
    int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(SysError("mkdir", prefix.string(), err));
  }
  return Ok();
}

Status CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return Fail(SysError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(SysError("open", dst, err));
  }
  Status result = CopyBytes(in, out, src, dst);
  // The mode comes after the bytes because writing can clear the set-user-id bit, and through
  // fchmod because the umask does not apply there.
  if (result) {
    struct stat st {};
    if (::fstat(in, &st) != 0) {
      result = Fail(SysError("stat", src, errno));
    } else if (::fchmod(out, st.st_mode & 07777) != 0) {
      result = Fail(SysError("chmod", dst, errno));
    }
  }
  // A failed close of the destination can mean lost data.
  if (::close(out) != 0 && result) result = Fail(SysError("close", dst, errno));
  ::close(in);
  return result;
}

Status CopyDir(const std::string& src, const std::string& dst) {
  Walk walk;
  std::error_code ec;
  walk.root = fs::canonical(src, ec);
  if (ec) return Failf("stat {}: {}", src, ec.message());
  return CopyDirIn(walk, src, dst);
}

}  // namespace tavix::utils
