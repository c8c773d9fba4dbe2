// The import error table looks texts up whole and exactly; a failed call's
// wording turns any deadline into "operation timeout".
#include "importer/import_errors.h"

#include <gtest/gtest.h>

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

// Apart from the empty text, the rows that find nothing each differ from a known text by one
// detail: the case of the first letter, an added full stop or the other apostrophe. Which
// apostrophe is right depends on the text: the e-mail texts have the curly one, the console
// owner's the straight one, so turning all quotes into one kind on one side would break lookups.
TEST(ImportErrors, TextsAreLookedUpWholeAndExactly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"This user is not found by the system", "CODE_DIRECTORY_MERGE_USER_NOT_FOUND"},
      {"this user is not found by the system", std::nullopt},
      {"This user is not found by the system.", std::nullopt},
      {"This user\u2019s email is empty.", "CODE_DIRECTORY_MERGE_USER_EMAIL_EMPTY"},
      {"This user's email is empty.", std::nullopt},  // plain apostrophe
      {"This user\u2019s email is already used by another user.",
       "CODE_DIRECTORY_MERGE_USER_EMAIL_USED"},
      {"Console owner's lifecycle cannot be managed by this directory.",
       "CODE_DIRECTORY_MERGE_OWNER_NOT_ALLOWED"},
      {"Console owner\u2019s lifecycle cannot be managed by this directory.", std::nullopt},
      {"can't update user email", "CODE_DIRECTORY_CANT_UPDATE_EMAIL"},
      {"This user is an admin and cannot be deactivated by this directory.",
       "CODE_DIRECTORY_MERGE_USER_IS_ADMIN"},
      {"This user is not an Okta LDAP user and cannot be deactivated by this directory.",
       "CODE_DIRECTORY_MERGE_USER_SOURCE_NOT_ALLOWED"},
      {"A user with the same first and last name is already linked to another LDAP account. "
       "Please consider changing the name in LDAP.",
       "CODE_DIRECTORY_MERGE_SAME_NAME_USER"},
      {"The organization owner cannot be deactivated.",
       "CODE_DIRECTORY_MERGE_VQS_OWNER_NOT_ALLOWED"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImportErrorCode(c.text), c.code) << c.text;
    // A text without a code comes back as it went in, so a caller may pass one without checking
    // first; the empty text stays empty.
    EXPECT_EQ(ImportErrorMsg(c.text), std::string(c.code.value_or(c.text))) << c.text;
  }
}

TEST(ImportErrors, FailedCallWording) {
  EXPECT_EQ(wrapperImportError(std::nullopt), "");
  EXPECT_EQ(wrapperImportError(Error::New("boom")), "boom");
  EXPECT_EQ(wrapperImportError(Error::New("context deadline exceeded")), "operation timeout");
  // The deadline phrase is found inside a longer text and the whole text is replaced: the call's
  // name and the 30s are gone from the result.
  EXPECT_EQ(wrapperImportError(Error::New("call user_x: context deadline exceeded (30s)")),
            "operation timeout");
  EXPECT_EQ(wrapperImportError(DeadlineExceeded()), "operation timeout");
}

TEST(ImportErrors, IgnoreReasons) {
  EXPECT_EQ(IgnoreReason(1), "CODE_DIRECTORY_IMPORT_USER_DISABLED");
  EXPECT_EQ(IgnoreReason(3), "CODE_DIRECTORY_IMPORT_USER_SUSPENDED");
  EXPECT_EQ(IgnoreReason(5), "CODE_DIRECTORY_IMPORT_USER_INVALID_EMAIL");
  // A number without a reason, zero and negatives included, gives an empty text.
  EXPECT_EQ(IgnoreReason(0), "");
  EXPECT_EQ(IgnoreReason(9), "");
  EXPECT_EQ(IgnoreReason(-1), "");
}

}  // namespace
}  // namespace tavix::importer
