/*
 * Turns failure texts, error objects and status numbers into the short strings an import result
 * carries. A platform text is compared whole with a fixed table, and ImportErrorMsg falls back to
 * the text itself where ImportErrorCode finds nothing, so an unknown failure still reaches the
 * reader. The tables are compile-time constants, so the functions share no mutable state and can
 * be called in any order.
 */
#include "importer/import_errors.h"

#include <array>
#include <utility>

namespace tavix::importer {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Four texts, one per directory product, map to this code, so the code alone no longer tells which
// directory the other account is linked to.
constexpr std::string_view kSameName = "CODE_DIRECTORY_MERGE_SAME_NAME_USER";
// Shared by the six "This user is not an ..." texts, which differ only in the source they name.
constexpr std::string_view kSourceNotAllowed = "CODE_DIRECTORY_MERGE_USER_SOURCE_NOT_ALLOWED";

// The platform's texts as it writes them: "\u2019" is the typographic
// apostrophe of the "This user’s ..." texts, the others use the plain one.
constexpr std::array<Entry, 26> kTable{{
    {"name is empty", "CODE_DIRECTORY_NAME_EMPTY"},
    {"incorrect email format", "CODE_DIRECTORY_EMAIL_INVALID"},
    {"merge user not found", "CODE_DIRECTORY_MERGE_USER_NOT_FOUND"},
    {"do not allow duplicate merge to other users", "CODE_DIRECTORY_MERGE_DUPLICATE_USER"},
    {"A user with the same first and last name is already linked to another Google Workspace "
     "account. Please consider changing the name in Google Workspace.",
     kSameName},
    {"A user with the same first and last name is already linked to another Microsoft Entra "
     "account. Please consider changing the name in Microsoft Entra.",
     kSameName},
    {"A user with the same first and last name is already linked to another Active Directory "
     "account. Please consider changing the name in Active Directory.",
     kSameName},
    {"A user with the same first and last name is already linked to another LDAP account. "
     "Please consider changing the name in LDAP.",
     kSameName},
    {"merge user but user is in deactivated status", "CODE_DIRECTORY_MERGE_USER_DEACTIVATED"},
    {"can't update user email", "CODE_DIRECTORY_CANT_UPDATE_EMAIL"},
    {"This user is not found by the system", "CODE_DIRECTORY_MERGE_USER_NOT_FOUND"},
    {"This user\u2019s email is empty.", "CODE_DIRECTORY_MERGE_USER_EMAIL_EMPTY"},
    {"This user\u2019s name is empty.", "CODE_DIRECTORY_NAME_EMPTY"},
    {"This user\u2019s email is already used by another user.",
     "CODE_DIRECTORY_MERGE_USER_EMAIL_USED"},
    {"This user cannot be updated due to a system error.", "CODE_DIRECTORY_MERGE_SYSTEM_ERROR"},
    {"Console owner's lifecycle cannot be managed by this directory.",
     "CODE_DIRECTORY_MERGE_OWNER_NOT_ALLOWED"},
    {"This user has a KV SSO account and cannot be managed by this directory.",
     "CODE_DIRECTORY_MERGE_USER_KV_ACCOUNT"},
    {"This user has an Brevix Enterprise SSO account and cannot be managed by this directory.",
     "CODE_DIRECTORY_MERGE_USER_QEN_ACCOUNT"},
    {"This user is an admin and cannot be deactivated by this directory.",
     "CODE_DIRECTORY_MERGE_USER_IS_ADMIN"},
    {"This user is not an LDAP user and cannot be deactivated by this directory.",
     kSourceNotAllowed},
    {"This user is not an JumpCloud LDAP user and cannot be deactivated by this directory.",
     kSourceNotAllowed},
    {"This user is not an Google Secure LDAP user and cannot be deactivated by this directory.",
     kSourceNotAllowed},
    {"This user is not an Active Directory user and cannot be deactivated by this directory.",
     kSourceNotAllowed},
    {"This user is not an Microsoft Entra ID user and cannot be deactivated by this directory.",
     kSourceNotAllowed},
    {"This user is not an Okta LDAP user and cannot be deactivated by this directory.",
     kSourceNotAllowed},
    {"The organization owner cannot be deactivated.", "CODE_DIRECTORY_MERGE_VQS_OWNER_NOT_ALLOWED"},
}};

// The position is the status number, so the order matters: status 1 is the disabled user and 5 the
// invalid email. Slot 0 only keeps the numbering aligned. Inserting a reason in the middle would
// change the meaning of rows already staged.
constexpr std::array<std::string_view, 6> kIgnoreReasons{
    "",
    "CODE_DIRECTORY_IMPORT_USER_DISABLED",
    "CODE_DIRECTORY_IMPORT_USER_EXPIRED",
    "CODE_DIRECTORY_IMPORT_USER_SUSPENDED",
    "CODE_DIRECTORY_IMPORT_USER_MISSING_EMAIL",
    "CODE_DIRECTORY_IMPORT_USER_INVALID_EMAIL",
};

}  // namespace

// The returned view points at a string literal, so it outlives the text passed in.
std::optional<std::string_view> ImportErrorCode(std::string_view text) {
  for (const auto& [from, code] : kTable) {
    if (from == text) return code;
  }
  return std::nullopt;
}

std::string ImportErrorMsg(std::string_view text) {
  // The fallback is a view of the caller's text; copying it into a string lets the result outlive
  // that text.
  return std::string(ImportErrorCode(text).value_or(text));
}

std::string wrapperImportError(const std::optional<Error>& err) {
  if (!err) return {};
  std::string text = err->Text();
  // Searched for as a substring, because the phrase may sit inside a longer message: "fetch:
  // context deadline exceeded" also becomes "operation timeout".
  if (text.find("context deadline exceeded") != std::string::npos) return "operation timeout";
  return text;
}

std::string_view IgnoreReason(int64_t status) {
  // Checked while still signed, since a negative status cast to size_t would become a huge index.
  // With six entries 1 to 5 pass, while -1, 0 and 6 give an empty view.
  if (status < 1 || status >= static_cast<int64_t>(kIgnoreReasons.size())) return {};
  return kIgnoreReasons[static_cast<size_t>(status)];
}

}  // namespace tavix::importer
