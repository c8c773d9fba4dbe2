// The two secret values of the vault's file key, supplied by the deployment.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tavix::vault {

struct VaultSecrets {
  std::string first;   // 50 bytes
  std::string second;  // 50 bytes
};

// Reads the secrets file (see kSecretsFileProperty). The values never appear
// in an error text.
Result<VaultSecrets> ReadVaultSecrets(const std::string& path);

// The 16-byte file key: MD5(MD5(MD5(identity + first) + second)), raw digests.
std::string DeriveFileKey(const std::string& identity, const VaultSecrets& secrets);

}  // namespace tavix::vault
