// The local settings as other console services may read them: the secrets a
// stored setting holds are answered blank.
#pragma once

#include <string>
#include <string_view>

namespace tavix::controller {

// `text` (the stored value of `key`) with its secret members set to "":
// "bind_password" and "entra_client_secret" of "ldap.config.base",
// "AccessToken" and "RefreshToken" of "cloud-directory.config.base", "key" of
// "ldap.cert". Such a setting that is not JSON answers "".
std::string WithoutSecrets(std::string_view key, const std::string& text);

}  // namespace tavix::controller
