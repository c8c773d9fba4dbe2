// Encrypted columns: the stored bytes with the identity and the AES column
// cipher, NULL against the empty text, the searchable form and the key search.
#include "data/db/cipher_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "data/db/upper_case.h"
#include "lib/ciphers/aes_cbc_block.h"

namespace tavix::db {
namespace TAVIX_TEST_UNIT {

using testing::FixedVault;
using testing::Peek;
using testing::TestProps;

// Keys the cipher from the fixed vault values, so separate calls give ciphers that agree on the
// stored bytes. A failure is thrown because the ASSERT macros cannot be used in a function that
// returns a value.
std::shared_ptr<const ciphers::Block> AesCipher() {
  FixedVault vault;
  auto c = CreateDatabaseCipher(vault);
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

// A table shaped like the staged users: two encrypted texts and the two
// searchable columns.
class EncryptedColumns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The column cipher is one setting for the whole process, and the test parameter picks it:
    // true installs AES, false the identity. It has to be in place before Insert and Search run,
    // as both work with whatever cipher is installed at that moment.
    SetColumnCipher(GetParam() ? AesCipher() : std::make_shared<PlainCipher>());
    name_ = tavix::testing::CreateTestDatabase("cipher");
    auto db = CreateOrmDB(*TestProps(name_), name_, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    // The text columns are bytea because cipher bytes need not be valid text. The serial id starts
    // at 1 in a new table, so the ids the tests expect are simply the order of insertion.
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE users (id serial, email bytea, first_name bytea, "
                  "name_encrypt_data json, email_encrypt_data json)"));
  }
  // Runs after a failed assertion too, so a later test in this process does not inherit AES.
  void TearDown() override { SetColumnCipher(std::make_shared<PlainCipher>()); }

  // Stores one row the way the columns are meant to be filled. The last name has no column of its
  // own here: it survives only inside the searchable form of the name. A fatal assertion in this
  // helper ends the helper, not the test that called it.
  void Insert(std::optional<std::string> email, std::optional<std::string> first,
              std::optional<std::string> last = std::nullopt) {
    auto e = CipherText{email}.Value();
    auto f = CipherText{first}.Value();
    auto ed = EmailEncryptData(email);
    auto nd = NameEncryptData(first, last);
    // This checks only that the four calls succeeded. The optionals inside ed and nd may still be
    // empty, and that is settled when the parameters are bound.
    ASSERT_TRUE(e && f && ed && nd);
    auto r = db_->Exec(
        "INSERT INTO users (email, first_name, name_encrypt_data, "
        "email_encrypt_data) VALUES ($1, $2, $3, $4)",
        {*e, *f, *nd ? Param((*nd)->ToJson()) : Param(), *ed ? Param((*ed)->ToJson()) : Param()});
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The ids of the rows the key search finds.
  std::vector<std::string> Search(std::string_view key) {
    Params params;
    // The condition refers to values that the call puts into params, so the two must go into the
    // same query.
    auto cond = KeySearchCondition(key, params);
    EXPECT_TRUE(cond);
    auto rows = db_->Query("SELECT id FROM users WHERE " + *cond + " ORDER BY id", params);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> ids;
    // A failed query has been reported by now; testing rows in the loop condition keeps it from
    // being dereferenced, and the caller gets an empty list.
    for (size_t i = 0; rows && i < rows->size(); ++i) ids.push_back(rows->Text(i, "id"));
    return ids;
  }

  std::string name_;
  std::shared_ptr<OrmDB> db_;
};

// Equality in SQL works on an encrypted column only because the cipher adds nothing random: the
// argument is encrypted separately from the rows and must still come out as the same bytes.
TEST_P(EncryptedColumns, EqualTextsGiveEqualBytesAndEqualityFindsTheRow) {
  Insert("ann.b", "Ann");
  Insert("ann.b", "Bob");
  auto rows = db_->Query("SELECT id, email, first_name FROM users ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->At(0, "email"), rows->At(1, "email"));
  if (GetParam()) {
    // The 5 bytes of the address are padded to one AES block, hence 16.
    EXPECT_EQ(rows->Text(0, "email").size(), 16u);
    EXPECT_NE(rows->Text(0, "email"), "ann.b");
  } else {
    EXPECT_EQ(rows->Text(0, "email"), "ann.b");
  }
  auto back = CipherText::Scan(rows->At(0, "first_name"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), "Ann");

  auto arg = CipherText{"ann.b"}.Value();
  ASSERT_TRUE(arg);
  auto found = db_->Query("SELECT count(*) AS n FROM users WHERE email = $1", {*arg});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Int(0, "n"), 2);
}

TEST_P(EncryptedColumns, AbsentAndEmptyTextsStayDistinct) {
  // The empty first name is stored with zero length under both ciphers, not as a block of padding,
  // which is how it stays apart from NULL. Its searchable form is NULL all the same, because an
  // empty name gives nothing to search by.
  Insert(std::nullopt, "");
  auto rows = db_->Query(
      "SELECT email, first_name, email IS NULL AS e_null, first_name IS NULL AS f_null, "
      "name_encrypt_data IS NULL AS nd_null FROM users");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->Bool(0, "e_null"));
  EXPECT_FALSE(rows->Bool(0, "f_null"));
  EXPECT_TRUE(rows->Bool(0, "nd_null"));
  EXPECT_EQ(rows->At(0, "first_name"), std::string());
  EXPECT_EQ(CipherText::Scan(rows->At(0, "email"))->Data, std::nullopt);
  EXPECT_EQ(CipherText::Scan(rows->At(0, "first_name"))->Data, std::string());
}

TEST_P(EncryptedColumns, KeySearchFindsFragmentsOfNamesAndAddresses) {
  Insert("ann.b", "Ann");              // 1
  Insert("zed@x", "Ca", "Ob");         // 2
  Insert(std::nullopt, std::nullopt);  // 3: nothing to find it by
  EXPECT_EQ(Search("nn"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Search("ann"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Search("N.B"), (std::vector<std::string>{"1"}));
  // The stored name is upper-cased to "CA OB", in plain hexadecimal 4341204f42. The key becomes "A
  // O", 41204f, which lies inside it.
  EXPECT_EQ(Search("a o"), (std::vector<std::string>{"2"}));  // across first and last name
  EXPECT_EQ(Search("ZED@"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(Search("xyz").empty());
  // The key is looked for as text. Were it read as SQL, the OR would return all three rows.
  EXPECT_TRUE(Search("' OR 1=1 --").empty());
  if (!GetParam()) {
    // Without encryption the match is on hexadecimal text, so "4" (34)
    // matches "CA" (4341) across the boundary of two bytes.
    EXPECT_EQ(Search("4"), (std::vector<std::string>{"2"}));
  } else {
    // Under AES the key turns into the 32 digits of a whole block, so it can match only where a
    // "4" was stored, and none of these texts has one.
    EXPECT_TRUE(Search("4").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cipher, EncryptedColumns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Aes" : "Plain"; });

TEST(SearchableForm, HexadecimalFormPerByte) {
  SetColumnCipher(std::make_shared<PlainCipher>());
  // The identity cipher leaves two digits for each byte: A is 41 and B is 42.
  EXPECT_EQ(*GetEncryptedSubStringHexsV2("AB"), "4142");
  EXPECT_EQ(*GetEncryptedSubStringHexsV2(""), "");

  SetColumnCipher(AesCipher());
  auto one = GetEncryptedSubStringHexsV2("A");
  auto three = GetEncryptedSubStringHexsV2("ANN");
  ASSERT_TRUE(one && three);
  // One byte fills one 16-byte block, which is 32 digits; three bytes encrypted one by one give
  // 96. Encrypting ANN as a whole would give a single block, and a fragment such as NN could not
  // be found in it.
  EXPECT_EQ(one->size(), 32u);
  EXPECT_EQ(three->size(), 96u);
  EXPECT_EQ(three->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each piece is the encryption of that byte alone.
  auto block = ColumnCipher();
  std::string a = block->Encrypt("A");
  std::string hex;
  for (unsigned char c : a) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(*one, hex);
  // Without its first 32 digits the form of ANN is the form of NN, so a piece depends neither on
  // its position nor on the bytes before it. The key search rests on this.
  EXPECT_EQ(three->substr(32), GetEncryptedSubStringHexsV2("NN").value());
  SetColumnCipher(std::make_shared<PlainCipher>());
}

TEST(SearchableForm, UpperCasingIsOneCodePointToOne) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split because a hexadecimal escape takes in every hex digit that follows:
  // without the break, the "e" after 9f would become part of the escape.
  for (const Case& c : {Case{"ann.b", "ANN.B"}, Case{"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
                        Case{"stra\xc3\x9f"
                             "e",
                             "STRA\xc3\x9f"
                             "E"},                                     // no full-case "SS"
                        Case{"\xce\xb1\xcf\x82", "\xce\x91\xce\xa3"},  // Greek final sigma
                        Case{"a\xff"
                             "b",
                             "A\xff"
                             "B"}}) {  // invalid byte kept
    EXPECT_EQ(ToUpperSimple(c.in), c.want) << c.in;
  }
}

TEST(SearchableForm, EncryptDataOfAStagedUser) {
  SetColumnCipher(std::make_shared<PlainCipher>());
  auto email = EmailEncryptData("ann.b");
  auto name = NameEncryptData("Ann", std::nullopt);
  ASSERT_TRUE(email && *email && name && *name);
  // The order text is taken from the front of the upper-cased text: ANN.B gives AN.
  EXPECT_EQ((*email)->order, "AN");
  EXPECT_EQ((*email)->hexs, (std::vector<std::string>{"414e4e2e42"}));
  EXPECT_EQ((*name)->order, "AN");
  // The joining space stays when the last name is absent, so the form ends in 20.
  EXPECT_EQ((*name)->hexs, (std::vector<std::string>{"414e4e20"}));  // "ANN "
  EXPECT_EQ((*email)->ToJson(), R"({"order":"AN","hexs":["414e4e2e42"]})");
  EXPECT_EQ(EncryptData::Parse((*email)->ToJson()).value(), **email);

  // One character of two bytes: one character of order, two pieces of form.
  auto acute = EmailEncryptData("\xc3\xa9");
  ASSERT_TRUE(acute && *acute);
  EXPECT_EQ((*acute)->order, "\xc3\x89");
  EXPECT_EQ((*acute)->hexs[0], "c389");

  // A call can succeed and still hold no form. That happens for an empty address and for a name
  // without a first name, even when the last name is given; Insert binds such a result as NULL.
  EXPECT_EQ(EmailEncryptData(std::string()).value(), std::nullopt);
  EXPECT_EQ(NameEncryptData(std::nullopt, "Smith").value(), std::nullopt);
  EXPECT_FALSE(EncryptData::Parse("not json"));
  // A missing list is an error and is not read as an empty one.
  EXPECT_FALSE(EncryptData::Parse(R"({"order":"AN"})"));
}

// The stored text of a searchable form is the JSON library's, whatever the
// order text holds.
TEST(SearchableForm, StoredTextIsTheJsonLibrarysForAnyText) {
  // These are texts a JSON writer must escape, repair or leave alone: a quote, a backslash,
  // control characters, a two-byte character and bytes that are not valid UTF-8. The text with the
  // NUL byte needs its explicit length, or the string would end after the A.
  const std::vector<std::string> orders = {
      "AN", "", "A\"", "\\B", "A\tB", std::string("A\0", 2), "\x7f", "\xc3\x89", "\xff", "\xc3"};
  const std::vector<std::vector<std::string>> hexs = {{}, {"414e"}, {"41", "4e4e"}};
  for (const std::string& order : orders) {
    for (const auto& h : hexs) {
      // The ordered type keeps the keys as inserted. The default type sorts them, which would put
      // hexs before order and make the texts differ.
      nlohmann::ordered_json j;
      j["order"] = order;
      j["hexs"] = h;
      // With the replace handler, invalid UTF-8 is written as the replacement character; the
      // default handler would throw on the ff and the lone c3.
      EXPECT_EQ((EncryptData{order, h}.ToJson()),
                j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << order;
    }
  }
}

TEST(CipherText, NoCipherInstalledFailsEveryUse) {
  SetColumnCipher(nullptr);
  Params params;
  // Writing, reading, the searchable form and the key search all report the missing cipher; none
  // of them falls back to plain bytes. The failed search must also leave params empty, so no stray
  // value shifts the numbering of a later query.
  for (const std::string& err :
       {CipherText{"x"}.Value().error().Text(), CipherText::Scan("x").error().Text(),
        GetEncryptedSubStringHexsV2("x").error().Text(),
        KeySearchCondition("x", params).error().Text()}) {
    EXPECT_EQ(err, kNeedSetCipher);
  }
  EXPECT_TRUE(params.empty());
  SetColumnCipher(std::make_shared<PlainCipher>());
}

TEST(CipherText, JsonForm) {
  EXPECT_EQ(nlohmann::json(CipherText{"ab"}).dump(), R"({"Data":"ab"})");
  EXPECT_EQ(nlohmann::json(CipherText{}).dump(), R"({"Data":null})");
  // Null and the empty text must read back as different values, matching the difference between
  // NULL and a zero-length value in the columns.
  EXPECT_EQ(nlohmann::json::parse(R"({"Data":null})").get<CipherText>(), CipherText{});
  EXPECT_EQ(nlohmann::json::parse(R"({"Data":""})").get<CipherText>(), CipherText{""});
}

}  // namespace TAVIX_TEST_UNIT
}  // namespace tavix::db
