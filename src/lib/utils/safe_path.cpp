/*
 * Checks paths first as text, then against the file system. ConfiningFolder combines the other
 * checks, running the textual ones first because the link walk relies on a path in normal form.
 */
#include "lib/utils/safe_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace tavix::utils {
namespace {

std::string_view StripTrailingSlash(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

bool IsCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // lexically_normal keeps a trailing slash, so it is stripped to compare like with like.
  std::string_view bare = StripTrailingSlash(path);
  std::string normal = std::filesystem::path(bare).lexically_normal().string();
  if (normal != bare) return false;
  return bare.find("/-") == std::string_view::npos;
}

bool IsAtOrUnder(std::string_view path, std::string_view folder) {
  path = StripTrailingSlash(path);
  folder = StripTrailingSlash(folder);
  if (folder.empty()) return false;
  // The root ends in the slash that the general check below expects after the folder.
  if (folder == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, folder.size()) != folder) return false;
  // The next character must be a slash, so /a/bc is not under /a/b.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool HasNoLinkBelow(std::string_view path, std::string_view folder) {
  path = StripTrailingSlash(path);
  folder = StripTrailingSlash(folder);
  if (!IsAtOrUnder(path, folder)) return false;
  // For folder /a and path /a/b/c this checks /a/b, then /a/b/c; the folder itself may be a link.
  size_t at = folder.size();
  while (at < path.size()) {
    size_t next = path.find('/', at + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string prefix(path.substr(0, next));
    struct stat st {};
    // Below a missing element nothing exists that could be a link; any other error counts as a
    // refusal.
    if (lstat(prefix.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode)) return false;
    at = next;
  }
  return true;
}

std::string ConfiningFolder(std::string_view path, const std::vector<std::string>& folders) {
  if (!IsCleanAbsolutePath(path)) return "";
  for (const auto& folder : folders) {
    if (IsAtOrUnder(path, folder) && HasNoLinkBelow(path, folder)) return folder;
  }
  return "";
}

}  // namespace tavix::utils
