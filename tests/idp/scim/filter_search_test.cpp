// Translated filters run by the SCIM user store on PostgreSQL with the AES
// column cipher: an encrypted user name is found by equality in any letter
// case, and a value
// holding the LIKE wildcards matches only itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "data/dao/idp_dao.h"
#include "data/po/schema_env.h"
#include "idp/scim/filter.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

const Context kCtx = Context::Background();

TEST(ScimFilterSearch, TranslatedFiltersOnTheStore) {
  po::testing::UseEncryption(true);
  auto db = po::testing::NewSchemaDb("scimfilter");
  std::shared_ptr<db::DatabaseService> service(std::move(db.service));
  auto users = dao::NewScimUserDao(service);
  for (const auto& [id, name, ext] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"u1", "ann@example.com", "50%_off"},
           {"u2", "bob@example.com", "50xyoff"},
           {"u3", "carl@example.com", "ext-3"}}) {
    po::ScimUserPO u;
    u.UniqueID = id;
    u.UserID = "p-" + id;
    u.Username = db::CipherText{name};
    u.ExternalID = ext;
    u.Status = 1;
    ASSERT_TRUE(users->Create(kCtx, u));
  }
  auto ids = [&](const std::string& filter) {
    std::vector<std::string> out;
    auto c = BuildFilterParams(filter);
    EXPECT_TRUE(c) << filter;
    if (!c) return out;
    auto r = users->Search(kCtx, *c, 0, 0);
    EXPECT_TRUE(r) << filter << ": " << r.error().Text();
    if (!r) return out;
    for (const auto& u : r->rows) out.push_back(u.UniqueID);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(R"(userName eq "bob@example.com")"), V{"u2"});
  // User names are stored trimmed and in lower case; the filter's value is
  // compared in that form.
  EXPECT_EQ(ids(R"(USERNAME eq " BOB@Example.com ")"), V{"u2"});
  EXPECT_EQ(ids(R"(externalId co "%_")"), V{"u1"});
  EXPECT_EQ(ids(R"(externalId sw "50%")"), V{"u1"});
  EXPECT_EQ(ids(R"(userName eq "ann@example.com" or not (externalId ew "-3"))"), (V{"u1", "u2"}));
  // displayName is no column of the user table: the store refuses it, and
  // the translation for that table names it first.
  auto c = BuildFilterParams(R"(displayName eq "x")");
  ASSERT_TRUE(c);
  EXPECT_FALSE(users->Search(kCtx, *c, 0, 0));
  auto for_users =
      BuildFilterParams(R"(userName eq "a" and displayName eq "x")", FilterTable::kUsers);
  ASSERT_FALSE(for_users);
  EXPECT_EQ(UnknownFilterAttributeOf(for_users.error()), "displayName");
  po::testing::UseEncryption(false);
}

}  // namespace
}  // namespace tavix::scim
