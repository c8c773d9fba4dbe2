// The keys of stored-data encryption, kept in the encrypted vault file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/props/app_props.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::vault {

class VaultService {
 public:
  virtual ~VaultService() = default;
  // Each value is 32 lower-case hexadecimal characters, created on first use.
  virtual Result<std::string> GetLDBIV() = 0;
  virtual Result<std::string> GetLDBKey() = 0;
  virtual Result<std::string> GetPQIV() = 0;
  virtual Result<std::string> GetPQKey() = 0;
};

// The property naming the file that holds the two 50-byte secret values the
// vault's file key is derived from: 100 bytes (the first value, then the
// second), or the two values on two lines; a final line break is allowed. The
// file must not be accessible by group or others.
inline constexpr std::string_view kSecretsFileProperty = "vault.secrets_file";

// Reads the secrets, then the identity file app.name + ".vlt.uuid" and the
// vault app.name + ".vlt" in the folder "path.workspace" (creating both on a
// first start) and makes sure the entry "anything" exists. `version_name` is
// written into a new identity file. Fails when the secrets are missing or
// malformed, or the vault cannot be read; a vault that does not decrypt
// ("WrongPrefix") has both files renamed aside (never deleted) first.
Result<std::unique_ptr<VaultService>> NewVaultService(log::LoggerPtr logger,
                                                      std::shared_ptr<props::AppProps> props,
                                                      std::string version_name);

}  // namespace tavix::vault
