// The shipped schema on a real server: every table, column type, nullability,
// the collation of the log ordering and the partial unique indexes, read from
// the catalogue; down to nothing and up again gives the same catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "data/db/migrate/migrator.h"
#include "data/po/schema_env.h"

namespace tavix::po {
namespace TAVIX_TEST_UNIT {

using db::testing::Peek;
using Strings = std::vector<std::string>;

// "table.column type null|not", in table and column order.
Strings Columns(Peek& peek) {
  return peek.Column(
      "SELECT c.table_name || '.' || c.column_name || ' ' || c.data_type || ' ' || "
      "CASE WHEN c.is_nullable = 'YES' THEN 'null' ELSE 'not' END "
      "FROM information_schema.columns c JOIN pg_class k ON k.relname = c.table_name "
      "JOIN pg_attribute a ON a.attrelid = k.oid AND a.attname = c.column_name "
      "WHERE c.table_schema = 'public' AND c.table_name <> 'schema_migrations' "
      "ORDER BY c.table_name, a.attnum");
}

Strings Indexes(Peek& peek) {
  return peek.Column(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname");
}

// The expected columns of one table: the header, then "name type[?]" where
// "?" marks a nullable column.
void Expect(Strings& out, const std::string& table, std::initializer_list<std::string> cols,
            bool header = true) {
  Strings all;
  if (header) {
    all = {"id bigint", "created_at timestamp with time zone",
           "updated_at timestamp with time zone", "deleted_at timestamp with time zone?"};
  }
  all.insert(all.end(), cols);
  for (const auto& c : all) {
    bool nullable = c.back() == '?';
    std::string col = nullable ? c.substr(0, c.size() - 1) : c;
    out.push_back(table + "." + col + (nullable ? " null" : " not"));
  }
}

Strings ExpectedColumns() {
  Strings e;
  Expect(e, "ad_ou", {"unique_id text", "dn bytea?", "ou_id text", "status bigint"});
  Expect(e, "cron_task",
         {"unique_id text", "entry_id bigint", "type bigint", "spec text", "task text",
          "params bytea?", "last_execute_at timestamp with time zone?"});
  Expect(e, "idp",
         {"unique_id text",
          "name text",
          "status bigint",
          "provision_type bigint",
          "domain bytea?",
          "cert_id text",
          "system_key text",
          "protocol text",
          "name_id_match_against text",
          "if_no_matches_found text",
          "sp_certificate bytea?",
          "sp_key bytea?",
          "issuer_id text",
          "sso_url text",
          "metadata_name text",
          "metadata bytea?",
          "entity_id text",
          "actor_id text",
          "api_key bytea?",
          "api_key_hash text",
          "auto_assign_resource bigint",
          "last_sync_time bigint"});
  Expect(
      e, "import_log",
      {"unique_id text", "source bigint", "user_id text", "record_id text", "import_user_id text",
       "action bigint", "trigger text", "first_name bytea?", "last_name bytea?", "email bytea?",
       "name_encrypt_data text?", "email_encrypt_data text?", "msg bytea?"});
  Expect(
      e, "import_record",
      {"unique_id text", "source bigint", "status bigint", "error_msg text", "trigger text",
       "step bigint", "over_import_num bigint", "merge_user_num bigint", "update_user_num bigint",
       "new_user_num bigint", "ignore_user_num bigint", "deactivate_user_num bigint"});
  Expect(e, "import_rule",
         {"unique_id text", "type text", "third_part_group_id text", "qrv_group_id text"});
  Expect(e, "import_settings",
         {"source bigint", "options text?", "last_import_time bigint",
          "schedule_import_task_id text"});
  Expect(e, "import_user",
         {"unique_id text", "source bigint", "first_name bytea?", "last_name bytea?",
          "email bytea?", "attribute bytea?", "third_party_id text", "status bigint",
          "match_status bigint", "match_worker_id text", "group_ids text?", "action bigint",
          "type text", "name_encrypt_data text?", "email_encrypt_data text?"});
  Expect(e, "leveldb",
         {"id bigint", "key text", "value bytea?", "status integer",
          "create_time timestamp with time zone", "update_time timestamp with time zone"},
         false);
  Expect(e, "saml_consumed_assertion",
         {"assertion_id text", "valid_until timestamp with time zone"}, false);
  Expect(e, "scim_group",
         {"unique_id text", "group_id text", "external_id text", "display_name bytea?"});
  Expect(e, "scim_group_member", {"unique_id text", "up_id text", "type text", "value text"});
  Expect(e, "scim_user",
         {"unique_id text", "user_id text", "username bytea?", "attribute bytea?",
          "external_id text", "status bigint"});
  return e;
}

class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseEncryption(false);
    db_ = testing::NewSchemaDb("schema");
    peek_ = std::make_unique<Peek>(db_.name);
  }

  testing::SchemaDb db_;
  std::unique_ptr<Peek> peek_;
};

TEST_F(Schema, EveryTableHasItsColumnsTypesAndNullability) {
  EXPECT_EQ(Columns(*peek_), ExpectedColumns());
  EXPECT_EQ(peek_->One("SELECT version || ' ' || dirty FROM schema_migrations"), "14 false");
  // Every header id is generated by the database.
  EXPECT_EQ(peek_->One("SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                       "'public' AND column_name = 'id' AND column_default LIKE 'nextval%'"),
            "12");
}

TEST_F(Schema, PartialUniqueIndexesAndTheLogCollation) {
  EXPECT_EQ(peek_->Column("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND "
                          "indexdef LIKE 'CREATE UNIQUE INDEX%' AND indexdef LIKE '% WHERE %' "
                          "ORDER BY indexname"),
            (Strings{"import_settings_live_source", "import_user_live_source_third_unique",
                     "leveldb_live_key"}));
  EXPECT_EQ(peek_->One("SELECT indexdef FROM pg_indexes WHERE indexname = "
                       "'import_settings_live_source'"),
            "CREATE UNIQUE INDEX import_settings_live_source ON public.import_settings USING btree "
            "(source) WHERE (deleted_at IS NULL)");
  EXPECT_EQ(peek_->One("SELECT count(*) FROM pg_indexes WHERE indexname = "
                       "'import_log_live_record_order' AND indexdef LIKE '%COLLATE \"en-x-icu\"%'"),
            "1");
  // The columns the stores look up by have an index whose first column they
  // are, so "= ANY($1)" over an id list is an index scan.
  for (std::string table :
       {"ad_ou", "cron_task", "idp", "import_log", "import_record", "import_rule", "import_user",
        "scim_group", "scim_group_member", "scim_user"}) {
    EXPECT_EQ(peek_->One("SELECT count(*) FROM pg_indexes WHERE tablename = '" + table +
                         "' AND indexdef LIKE '%(unique_id)'"),
              "1")
        << table;
  }
}

TEST_F(Schema, TwoLiveSettingsRowsOfOneSourceAreRefused) {
  peek_->Run("INSERT INTO import_settings (source) VALUES (4)");
  EXPECT_THROW(peek_->Run("INSERT INTO import_settings (source) VALUES (4)"), std::runtime_error);
  peek_->Run("UPDATE import_settings SET deleted_at = now()");
  peek_->Run("INSERT INTO import_settings (source) VALUES (4)");
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_settings WHERE source = 4"), "2");
}

TEST_F(Schema, JsonColumnsCastToJsonb) {
  peek_->Run(
      "INSERT INTO import_user (group_ids, name_encrypt_data) VALUES "
      "('[\"a\",\"b\"]', '{\"order\":\"AN\",\"hexs\":[\"414e\"]}')");
  EXPECT_EQ(peek_->One("SELECT (group_ids::jsonb->>1) || (name_encrypt_data::jsonb#>>'{hexs,0}') "
                       "FROM import_user"),
            "b414e");
}

TEST_F(Schema, DownToNothingAndUpAgainGivesTheSameCatalogue) {
  Strings columns = Columns(*peek_);
  Strings indexes = Indexes(*peek_);
  auto src = db::migrate::Source::Open(testing::ShippedStatic() + "/migrations");
  ASSERT_TRUE(src) << src.error().Text();
  db::migrate::Migrator m(db_.Orm(), std::move(*src));
  auto down = m.Migrate(1);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(*down, 13);
  // The first file's own down step, then nothing recorded as applied.
  std::ifstream f(testing::ShippedStatic() + "/migrations/000001_create_leveldb.down.sql");
  std::stringstream sql;
  sql << f.rdbuf();
  peek_->Run(sql.str());
  ASSERT_TRUE(m.Force(-1));
  EXPECT_EQ(peek_->Column("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
                          "tablename <> 'schema_migrations'"),
            Strings{});

  auto up = m.Up();
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 14);
  EXPECT_EQ(Columns(*peek_), columns);
  EXPECT_EQ(Indexes(*peek_), indexes);
}

}  // namespace
}  // namespace tavix::po
