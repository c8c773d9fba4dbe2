// The import error codes: the user platform's per-user failure texts turned
// into the codes the console knows, and the wording of a failed call for a
// result line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::importer {

// Codes the confirm steps give their failed results themselves.
inline constexpr std::string_view kCodeNameEmpty = "CODE_DIRECTORY_NAME_EMPTY";
inline constexpr std::string_view kCodeEmailInvalid = "CODE_DIRECTORY_EMAIL_INVALID";
inline constexpr std::string_view kCodeAddUserFailed = "CODE_DIRECTORY_ADD_USER_FAILED";
inline constexpr std::string_view kCodeDb = "CODE_DIRECTORY_DB";
inline constexpr std::string_view kCodeMergeSameNameUser = "CODE_DIRECTORY_MERGE_SAME_NAME_USER";
inline constexpr std::string_view kCodeMergeDuplicateUser = "CODE_DIRECTORY_MERGE_DUPLICATE_USER";
inline constexpr std::string_view kCodeMergeUserNotFound = "CODE_DIRECTORY_MERGE_USER_NOT_FOUND";
inline constexpr std::string_view kCodeMergeUserDeactivated =
    "CODE_DIRECTORY_MERGE_USER_DEACTIVATED";
inline constexpr std::string_view kCodeDirectoryError = "CODE_DIRECTORY_ERROR";
inline constexpr std::string_view kCodeEmailUsed = "CODE_DIRECTORY_MERGE_USER_EMAIL_USED";

// The code of a platform failure text, looked up whole and exactly (case
// and apostrophes as the platform writes them); nothing for any other text.
std::optional<std::string_view> ImportErrorCode(std::string_view text);

// The code of the text, or the text itself when it has none.
std::string ImportErrorMsg(std::string_view text);

// A failed call worded for a result line: empty for none, "operation
// timeout" when the call ran out of time, else the error's text.
std::string wrapperImportError(const std::optional<Error>& err);

// Why the source excluded an ignored user, from the numeric "status"
// attribute of its staged row; empty for none or an unknown one.
std::string_view IgnoreReason(int64_t status);

}  // namespace tavix::importer
