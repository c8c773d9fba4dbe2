// The error codes the directory connectors answer with.
#pragma once

#include <string_view>

#include "lib/errors/errs.h"

namespace tavix::directory {

// Views of string literals, which live as long as the program, so a code can be kept without
// copying its text.
inline constexpr std::string_view kCodeDB = "CODE_DIRECTORY_DB";
inline constexpr std::string_view kCodeNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";
inline constexpr std::string_view kCodeLdapDeactivated = "CODE_DIRECTORY_U_LDAP_DEACTIVATED";
inline constexpr std::string_view kCodeEmptyImportRule = "CODE_DIRECTORY_EMPTY_IMPORT_RULE";
inline constexpr std::string_view kCodeEmptyImportRuleGroups =
    "CODE_DIRECTORY_EMPTY_IMPORT_RULE_GROUPS";
inline constexpr std::string_view kCodeEntriesEmpty = "CODE_DIRECTORY_ENTRIES_EMPTY";
inline constexpr std::string_view kCodeLdapActivated = "CODE_DIRECTORY_U_LDAP_ACTIVATED";
inline constexpr std::string_view kCodeRegistered = "CODE_DIRECTORY_REGISTERED";
inline constexpr std::string_view kCodeUnreachableAD = "CODE_DIRECTORY_UNREACHABLE_AD";
inline constexpr std::string_view kCodeUnreachableLDAP = "CODE_DIRECTORY_UNREACHABLE_LDAP";
inline constexpr std::string_view kCodeWrongBaseDN = "CODE_DIRECTORY_WRONG_BASEDN";
inline constexpr std::string_view kCodeWrongRootDN = "CODE_DIRECTORY_WRONG_ROOTDN";
// GetUserByEmail answers this when the mail search reports that no entry exists.
inline constexpr std::string_view kCodeUserDoesNotExist = "CODE_DIRECTORY_U_USER_DOES_NOT_EXIST";
// The mail search matched too many entries; the log-in fails rather than picking one of them.
inline constexpr std::string_view kCodeTooManyReturned = "CODE_DIRECTORY_U_TOO_MANY_RETURNED";
// DelegateAuth gives this, with the same message, both for a NUL in the address or password and
// for a user outside the connected units, so the caller can't tell the two apart.
inline constexpr std::string_view kCodeInvalidCredentials = "CODE_DIRECTORY_INVALID_CREDENTIALS";
inline constexpr std::string_view kCodeSetupNeedWaitPing =
    "CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS";
// An operation of the contract that this build does not provide yet.
inline constexpr std::string_view kCodeNotImplemented = "CODE_DIRECTORY_NOT_IMPLEMENTED";
// Puts the directory code on the error from ImplementMe(); the result is a plain Error, to be
// wrapped in Fail by a function that returns a Status or Result.
inline Error NotImplemented() { return errs::NewError(kCodeNotImplemented, ImplementMe()); }

}  // namespace tavix::directory
