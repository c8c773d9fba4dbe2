/*
 * Loads two fixed-length secret values from a file and mixes them with an identity text into the
 * vault's file key. The path, file type and mode are checked before the contents are read, and
 * errors name the path, the mode or byte counts but not the contents.
 */
#include "frame/vault/vault_secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "lib/utils/digest.h"
#include "lib/utils/file.h"

namespace tavix::vault {
namespace {

constexpr size_t kSecretSize = 50;

std::string RawMd5(std::string_view data) {
  const auto digest = utils::Md5(data);
  return std::string(digest.begin(), digest.end());
}

}  // namespace

Result<VaultSecrets> ReadVaultSecrets(const std::string& path) {
  if (path.empty()) {
    return Fail("vault secrets: the property \"vault.secrets_file\" is not set");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Failf("vault secrets: cannot read {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Failf("vault secrets: {} is not a regular file", path);
  // 077 covers the group and other bits: 0600 and 0400 pass, while 0640 leaves 040 and is refused.
  if ((st.st_mode & 077) != 0) {
    return Failf("vault secrets: {} must be accessible by its owner only (mode {:o})", path,
                 st.st_mode & 0777);
  }
  auto read = utils::ReadWholeFile(path);
  if (!read) return Failf("vault secrets: cannot read {}", path);
  std::string text = std::move(*read);
  if (text.ends_with('\n')) text.pop_back();
  if (text.size() == 2 * kSecretSize) {
    return VaultSecrets{text.substr(0, kSecretSize), text.substr(kSecretSize)};
  }
  // One final line break is already gone here, so two lines of 50 bytes, 102 bytes on disk, arrive
  // as 101 with the break at index 50.
  if (text.size() == 2 * kSecretSize + 1 && text[kSecretSize] == '\n') {
    return VaultSecrets{text.substr(0, kSecretSize), text.substr(kSecretSize + 1)};
  }
  return Failf(
      "vault secrets: {} must hold two values of {} bytes each (100 bytes, or two lines), "
      "found {} bytes",
      path, kSecretSize, text.size());
}

std::string DeriveFileKey(const std::string& identity, const VaultSecrets& secrets) {
  // The digests go in as 16 raw bytes, not as hexadecimal text, so the second hash covers 16 + 50
  // = 66 bytes. Another order or form gives a different key, which cannot open an existing vault.
  return RawMd5(RawMd5(RawMd5(identity + secrets.first) + secrets.second));
}

}  // namespace tavix::vault
