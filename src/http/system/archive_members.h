// The member list of a backup archive (a zip file), read without unpacking.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::system {

struct ArchiveMember {
  std::string name;
  bool is_link = false;  // stored with the attributes of a symbolic link
};

Result<std::vector<ArchiveMember>> ListArchiveMembers(const std::string& path);

// Whether a member may be unpacked below a folder: a relative name without a
// ".." element, and no link.
bool IsSafeMember(const ArchiveMember& member);

}  // namespace tavix::system
