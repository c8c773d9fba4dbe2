// The error codes the directory connectors answer with.
#pragma once

#include <string_view>

namespace tavix::directory {

inline constexpr std::string_view kCodeDB = "CODE_DIRECTORY_DB";
inline constexpr std::string_view kCodeNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";
inline constexpr std::string_view kCodeLdapDeactivated = "CODE_DIRECTORY_U_LDAP_DEACTIVATED";

}  // namespace tavix::directory
