/*
 * Reads the names and link flags of a zip file's entries through libzip and judges from one entry
 * alone whether it would stay below a folder. A name that cannot be read fails the whole listing,
 * so a caller never works from a partial list.
 */
#include "http/system/archive_members.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <string_view>

namespace tavix::system {

Result<std::vector<ArchiveMember>> ListArchiveMembers(const std::string& path) {
  int code = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> archive(zip_open(path.c_str(), ZIP_RDONLY, &code),
                                                  zip_close);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::Newf("open archive {}: {}", path, text));
  }
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  std::vector<ArchiveMember> members;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) {
      return std::unexpected(Error::Newf("read archive {}: {}", path,
                                         zip_strerror(archive.get())));
    }
    ArchiveMember m;
    m.name = name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // For entries made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 shifted gives
      // 0xA1FF, octal 120777, which is a symbolic link.
      m.is_link = S_ISLNK(static_cast<mode_t>(attributes >> 16));
    }
    members.push_back(std::move(m));
  }
  return members;
}

bool IsSafeMember(const ArchiveMember& member) {
  std::string_view name = member.name;
  if (member.is_link || name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() > 1 && name[1] == ':') return false;  // a drive letter
  size_t at = 0;
  // Checks element by element, with either slash as separator: "a/../b" is refused at its second
  // element, while "a..b" is a single element and passes. A trailing slash only adds an empty last
  // element.
  while (at <= name.size()) {
    size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace tavix::system
