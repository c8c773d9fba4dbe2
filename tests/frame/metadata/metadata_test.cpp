/*
 * Checks two kinds of request metadata: values carried in an immutable context, and action records
 * kept in process-wide storage. Each append returns a new context and leaves the given one alone,
 * so the context test can keep using its bare one. A record is completed when it is saved, and
 * saving another under the same key replaces the earlier one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frame/metadata/action_record.h"
#include "frame/metadata/request_context.h"

namespace tavix::metadata {
namespace TAVIX_TEST_UNIT {

TEST(RequestContext, ValuesSetByTheFrontReadByServices) {
  Context bare = Context::Background();
  EXPECT_EQ(GetUserID(bare), "");
  EXPECT_FALSE(GetSkipScope(bare));
  EXPECT_FALSE(GetUserScopesM(bare).has_value());

  Context ctx = AppendSkipScope(AppendUserScopes(
      AppendUserID(bare, "u-1"), {"edit:directory:ldap-import", "edit:directory:ldap-import"}));
  EXPECT_EQ(GetUserID(ctx), "u-1");
  EXPECT_TRUE(GetSkipScope(ctx));
  ASSERT_TRUE(GetUserScopesM(ctx).has_value());
  EXPECT_EQ(*GetUserScopesM(ctx), ScopeSet{"edit:directory:ldap-import"});
  EXPECT_EQ(GetUserID(bare), "");  // the given context is unchanged

  // An empty scope set differs from no set at all: the first has a value that is empty, the second
  // has none.
  auto empty_scopes = GetUserScopesM(AppendUserScopes(bare, {}));
  ASSERT_TRUE(empty_scopes.has_value());
  EXPECT_TRUE(empty_scopes->empty());

  // A value stored with another type reads as empty.
  Context wrong = bare.WithAnyValue(keys::kUserID, std::any(42))
                      .WithAnyValue(keys::kSkipScope, std::any(std::string("yes")));
  EXPECT_EQ(GetUserID(wrong), "");
  EXPECT_FALSE(GetSkipScope(wrong));
}

TEST(ActionRecords, LatestPerKeyWithCompletedFields) {
  auto first = std::make_shared<ActionRecord>(ActionRecord{"setup", "ldap"});
  SaveActionRecord(first);
  // Saving fills in the caller's own object: without an error code it counts as a success, and a
  // zero timestamp becomes the current time.
  EXPECT_TRUE(first->Succss);
  EXPECT_GT(first->Timestamp, 1700000000);

  auto failed = std::make_shared<ActionRecord>(ActionRecord{"setup", "ldap"});
  failed->ErrCode = "CODE_DIRECTORY_DB";
  failed->Timestamp = 12;
  SaveActionRecord(failed);
  EXPECT_FALSE(failed->Succss);
  EXPECT_EQ(failed->Timestamp, 12);

  auto records = ListActionRecord();
  ASSERT_EQ(records.size(), 1u);
  // The list hands out the saved object itself, not a copy.
  EXPECT_EQ(records[0].get(), failed.get());
  EXPECT_EQ(records[0]->GetKey(), "ldap-setup");
  EXPECT_EQ(records[0]->ToJson(),
            R"({"action":"setup","category":"ldap","succss":false,"from_vqs":false,)"
            R"("err_code":"CODE_DIRECTORY_DB","err_string":"","timestamp":12})");
}

}  // namespace
}  // namespace tavix::metadata
