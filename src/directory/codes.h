// The error codes the directory connectors answer with.
#pragma once

#include <string_view>

#include "lib/errors/errs.h"

namespace tavix::directory {

inline constexpr std::string_view kCodeDB = "CODE_DIRECTORY_DB";
inline constexpr std::string_view kCodeNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";
inline constexpr std::string_view kCodeLdapDeactivated = "CODE_DIRECTORY_U_LDAP_DEACTIVATED";
// An operation of the contract that this build does not provide yet.
inline constexpr std::string_view kCodeNotImplemented = "CODE_DIRECTORY_NOT_IMPLEMENTED";
inline Error NotImplemented() { return errs::NewError(kCodeNotImplemented, ImplementMe()); }

}  // namespace tavix::directory
