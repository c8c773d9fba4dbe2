// Checks of file-system paths that come from outside, before anything is
// opened, written or handed to a program with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::utils {

// An absolute path already in normal form (no ".", "..", doubled slash; a
// trailing slash is allowed), without control characters, and with no
// element that begins with "-" (which a program could read as an option).
bool IsCleanAbsolutePath(std::string_view path);

// Whether `path` is `folder` or lies below it, element by element (both in
// normal form).
bool IsAtOrUnder(std::string_view path, std::string_view folder);

// Whether no existing element of `path` below `folder` is a symbolic link
// (`path` at or under `folder`); `path` itself included.
bool HasNoLinkBelow(std::string_view path, std::string_view folder);

// A clean absolute path at or under one of `folders`, with no symbolic link
// below that folder: the folder it lies in, or "" when it is not confined.
std::string ConfiningFolder(std::string_view path, const std::vector<std::string>& folders);

}  // namespace tavix::utils
