/*
 * Checks that a list of import rules, with the groups on both sides, is turned into the exact JSON
 * a client receives, by comparing the whole text so that a missing, extra or reordered key fails.
 */
#include "data/directory/rules/list_import_rules.h"

#include <gtest/gtest.h>

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

TEST(ListImportRuleRespTest, AnswerCopiesByNameWithoutDnAndTopGroup) {
  ListImportRuleResp resp;
  resp.Rules = {{"r1", "LDAP", "g1", "Staff", "q1", "Everyone"}};
  // The DN is given here but must not appear in the answer, which keeps only the names, the id and
  // the parent ids.
  resp.ThirdPartGroups = {{"g1", "Staff", "cn=staff,dc=ex", "Top / Staff", "g0", {"g0"}}};
  QRVGroup q;
  q.UniqueId = "q1";
  q.Name = "Everyone";
  q.FullName = "Everyone";
  q.UpIds = std::vector<std::string>{};
  q.Status = 1;
  resp.QRVGroups = {q};
  // The top group is likewise expected to be absent from the JSON below.
  resp.QRVTopGroup = "top-id";
  auto json = resp.ToVoResponse().MarshalBinary();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"({"rules":[{"third_part_group_id":"g1","third_part_group_name":"Staff","type":"LDAP",)"
      R"("qrv_group_id":"q1","qrv_group_name":"Everyone","unique_id":"r1"}],)"
      R"("third_part_groups":[{"full_name":"Top / Staff","id":"g1","name":"Staff",)"
      R"("up_id":"g0","up_ids":["g0"]}],)"
      R"("qrv_groups":[{"full_name":"Everyone","name":"Everyone","unique_id":"q1",)"
      R"("up_id":"","up_ids":[]}]})");
  // Nothing listed gives empty lists, not nulls.
  auto empty = ListImportRuleResp{}.ToVoResponse().MarshalBinary();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"rules":[],"third_part_groups":[],"qrv_groups":[]})");
}

}  // namespace
}  // namespace tavix::model
