// The organisational-unit store on the real schema: every reconciliation case
// of SaveOus (new, unchanged, renamed, vanished connected or not, hidden,
// duplicate identifiers), rollback when a statement fails mid-way, SaveOnly,
// the listings and the hard DeleteAll.
#include "data/dao/ad_ou_dao.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "data/po/schema_env.h"

namespace tavix::dao {
namespace TAVIX_TEST_UNIT {

using db::testing::Peek;
using model::AdOu;
using Strings = std::vector<std::string>;

const Context kCtx = Context::Background();

AdOu Ou(std::string dn, std::string ou_id = "") {
  AdOu o;
  o.DN = std::move(dn);
  o.OuID = std::move(ou_id);
  o.Status = 1;
  return o;
}

class AdOus : public ::testing::Test {
 protected:
  void SetUp() override {
    po::testing::UseEncryption(true);
    db_ = po::testing::NewSchemaDb("adou", true);
    service_ = std::shared_ptr<db::DatabaseService>(std::move(db_.service));
    dao_ = NewAdOuDao(service_, logger_);
    peek_ = std::make_unique<Peek>(db_.name);
  }
  void TearDown() override { po::testing::UseEncryption(false); }

  // "dn|ou_id|status" of every live unit, sorted.
  Strings Live() {
    auto all = dao_->List(kCtx);
    EXPECT_TRUE(all);
    Strings out;
    if (!all) return out;
    for (const auto& o : *all) out.push_back(fmt::format("{}|{}|{}", o.DN, o.OuID, o.Status));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string IdOf(const std::string& dn) {
    auto all = dao_->List(kCtx);
    for (const auto& o : *all) {
      if (o.DN == dn) return o.UniqueID;
    }
    return "";
  }
  size_t Begins() {
    size_t n = 0;
    for (const auto& l : db_.logger->Lines()) n += l.find("BEGIN") != std::string::npos;
    return n;
  }

  po::testing::SchemaDb db_;
  std::shared_ptr<db::DatabaseService> service_;
  std::shared_ptr<tavix::testing::CaptureLogger> logger_ =
      std::make_shared<tavix::testing::CaptureLogger>("Default");
  std::unique_ptr<AdOuDao> dao_;
  std::unique_ptr<Peek> peek_;
};

TEST_F(AdOus, SaveOusReconciles) {
  ASSERT_TRUE(dao_->SaveOus(kCtx, {Ou("ou=a", "ida"), Ou("ou=b"), Ou("ou=c"), Ou("ou=d")}, {}, {}));
  EXPECT_EQ(Live(), (Strings{"ou=a|ida|1", "ou=b||1", "ou=c||1", "ou=d||1"}));
  EXPECT_TRUE(logger_->Has("SaveOus, toAdd: 4, toDel: 0, toUpdate: 0, toMarkNoAvailable: 0"));
  EXPECT_TRUE(logger_->Has("SaveOus, ous: [{\"unique_id\":\"\",\"name\":\"\",\"dn\":\"ou=a\""));
  std::string a = IdOf("ou=a"), b = IdOf("ou=b"), c = IdOf("ou=c");
  EXPECT_EQ(a.size(), 36u);

  // Unchanged: nothing written, no transaction.
  size_t begins = Begins();
  ASSERT_TRUE(dao_->SaveOus(kCtx, {Ou("ou=a", "ida"), Ou("ou=b"), Ou("ou=c"), Ou("ou=d")}, {}, {}));
  EXPECT_EQ(Begins(), begins);

  // a renamed (same directory id): updated, keeps its id. b without a
  // directory id renamed: a new row, old one deleted. c vanished but
  // connected: status 2. d hidden and not connected: deleted.
  ASSERT_TRUE(dao_->SaveOus(kCtx, {Ou("ou=a2", "ida"), Ou("ou=b2"), Ou("ou=d")}, {Ou("ou=d")},
                            {c}));
  EXPECT_EQ(Live(), (Strings{"ou=a2|ida|1", "ou=b2||1", "ou=c||2"}));
  EXPECT_EQ(IdOf("ou=a2"), a);
  EXPECT_NE(IdOf("ou=b2"), b);
  EXPECT_EQ(Begins(), begins + 1);
  auto avail = dao_->ListByIds(kCtx, {a, c}, {1});
  ASSERT_TRUE(avail);
  ASSERT_EQ(avail->size(), 1u);
  EXPECT_EQ((*avail)[0].UniqueID, a);

  // c comes back: status 1 again. Two fetched units with one identifier: the
  // second is a new row.
  ASSERT_TRUE(dao_->SaveOus(kCtx, {Ou("ou=a2", "ida"), Ou("ou=b2"), Ou("ou=c"), Ou("ou=c")}, {},
                            {c}));
  EXPECT_EQ(Live(), (Strings{"ou=a2|ida|1", "ou=b2||1", "ou=c||1", "ou=c||1"}));
  EXPECT_EQ(peek_->One("SELECT count(*) FROM ad_ou"), "6");
}

TEST_F(AdOus, AFailureMidWayRollsEverythingBack) {
  ASSERT_TRUE(dao_->SaveOus(kCtx, {Ou("ou=a"), Ou("ou=b"), Ou("ou=c")}, {}, {}));
  std::string b = IdOf("ou=b");
  Strings before = Live();
  // The last statement (marking the connected unit unavailable) fails.
  peek_->Run("ALTER TABLE ad_ou ADD CONSTRAINT never_two CHECK (status <> 2)");
  auto s = dao_->SaveOus(kCtx, {Ou("ou=n1"), Ou("ou=c")}, {}, {b});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("never_two"), std::string::npos) << s.error().Text();
  EXPECT_EQ(Live(), before);
  EXPECT_EQ(peek_->One("SELECT count(*) FROM ad_ou"), "3");
}

TEST_F(AdOus, SaveOnlyAndListings) {
  ASSERT_TRUE(dao_->SaveOus(kCtx, {Ou("ou=a", "ida")}, {}, {}));
  std::string a = IdOf("ou=a");
  AdOu fresh = Ou("ou=n", "idn");
  fresh.Status = 2;
  fresh.Name = "N";
  auto saved = dao_->SaveOnly(kCtx, {Ou("ou=renamed", "ida"), fresh});
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].UniqueID, a);
  EXPECT_EQ((*saved)[0].DN, "ou=renamed");  // answered as fetched, stored row untouched
  EXPECT_EQ((*saved)[1].Status, 2);
  EXPECT_EQ((*saved)[1].Name, "N");
  EXPECT_EQ(Live(), (Strings{"ou=a|ida|1", "ou=n|idn|1"}));

  auto both = dao_->ListByIds(kCtx, {a, (*saved)[1].UniqueID}, {});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  auto none = dao_->ListByIds(kCtx, {}, {1});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto ou_ids = dao_->ListOuIdsByIds(kCtx, {a, (*saved)[1].UniqueID, "other"});
  ASSERT_TRUE(ou_ids);
  std::sort(ou_ids->begin(), ou_ids->end());
  EXPECT_EQ(*ou_ids, (Strings{"ida", "idn"}));

  ASSERT_TRUE(dao_->SaveOus(kCtx, {}, {}, {}));  // everything vanished: deleted
  ASSERT_TRUE(dao_->DeleteAll(kCtx));
  EXPECT_EQ(peek_->One("SELECT count(*) FROM ad_ou"), "0");
  EXPECT_EQ(Live(), Strings{});
}

}  // namespace
}  // namespace tavix::dao
