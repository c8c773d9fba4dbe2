// Recursive copies of files and directories (used for support dumps). The copy
// never holds symbolic links: a link inside the copied tree is replaced by a
// copy of what it points to; a link that leads outside the tree, or back into
// a directory being copied, is skipped with a line on standard output.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/errors/error.h"

namespace tavix::utils {

// Copies the bytes of `src` into `dst` (created with 0666 before the umask, or
// truncated), then gives `dst` the permission bits of `src` (set-user-id,
// set-group-id and sticky included).
Status CopyFile(const std::string& src, const std::string& dst);

// Creates `path` and its missing parents with `perm` (before the umask); an
// existing directory is left as it is. Written by hand because
// std::filesystem::create_directories gives every folder it creates the
// default mode, where callers name their own.
Status MkdirAll(const std::string& path, mode_t perm);

// Copies the directory `src` into `dst` (created with the mode of `src`).
// A sub-directory or file that fails is reported as one line on standard
// output and the walk goes on; a link that cannot be followed ends the walk
// with its error.
Status CopyDir(const std::string& src, const std::string& dst);

}  // namespace tavix::utils
