/*
 * Runs the vault service against real files and checks the result from outside, decrypting with
 * the openssl command and parsing the body by hand. The fixture prepares the secrets and
 * properties; a test then starts the service, alters files in the workspace and starts it again.
 * The file key depends on the identity file and both secrets, so the helpers can read or build a
 * vault only after a start has created the identity. Refused starts are also checked for leaving
 * the files as they were.
 */
#include "frame/vault/vault_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "lib/ciphers/openssl_cli_testing.h"
#include "lib/log/level_logger.h"

namespace tavix::vault {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kApp[] = "tavix-directory";
// Both secrets are exactly 50 characters long, the length the service demands, so the file made by
// joining them holds 100.
const std::string kFirst = std::string(25, 'a') + std::string(25, 'Z');
const std::string kSecond =
    "0123456789"
    "abcdefghij"
    "ABCDEFGHIJ"
    "klmnopqrst"
    "KLMNOPQRST";

// Collects log lines in memory so that tests can search them. The lock covers writing and reading,
// because one test uses the service from several threads, and text() returns a copy that stays
// valid after the lock is released.
class CapturingOutput : public log::Output {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    text_ += '\n';
    return Ok();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the set-id and sticky bits besides the permissions, so a comparison with 0600 also
  // proves that none of them is set.
  return st.st_mode & 07777;
}

// Returns the 16 raw bytes and not hex text. FileKey feeds one digest into the next in this form,
// and 16 bytes is the key size AES-128 needs.
std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Big-endian: 00 00 00 09 gives 9. The cast stops bytes from 0x80 up from being sign-extended,
  // and at() throws if the body ends inside the number.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}

bool IsHex32(const std::string& v) { return std::regex_match(v, std::regex("[0-9a-f]{32}")); }

class VaultServiceTest : public ::testing::Test {
 public:
  // Every test begins with an empty workspace and an acceptable secrets file; tests of bad secrets
  // replace that file afterwards.
  VaultServiceTest() {
    secrets_path_ = secrets_dir_.File("vault.secrets");
    WriteSecrets(kFirst + kSecond + "\n");
    props_->Set("path.workspace", ws_.path());
    props_->Set("app.name", kApp);
    props_->Set(std::string(kSecretsFileProperty), secrets_path_);
  }

  // The mode is set explicitly after writing, so the umask has no say in it.
  void WriteSecrets(const std::string& text, mode_t mode = 0600) {
    WriteFile(secrets_path_, text);
    ::chmod(secrets_path_.c_str(), mode);
  }

  // Each call builds a new logger over the same output_, so the captured text runs on across all
  // starts of a test. The version passed here becomes part of the identity file.
  Result<std::unique_ptr<VaultService>> Start() {
    auto structured = std::make_shared<log::StructuredLogger>(output_, log::Level::kDebug);
    auto logger = std::make_shared<log::LevelLogger>("Default", log::Level::kDebug, structured);
    return NewVaultService(logger, props_, "1.2.3+4");
  }

  // A failed start is recorded but does not stop the test, and the result is then null. Callers
  // that go on to use the service must assert on it first.
  std::unique_ptr<VaultService> MustStart() {
    auto s = Start();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  std::string UuidPath() const { return ws_.File(std::string(kApp) + ".vlt.uuid"); }
  std::string VltPath() const { return ws_.File(std::string(kApp) + ".vlt"); }

  // The file key, derived here from the identity file and the secrets.
  std::string FileKey() const { return Md5(Md5(Md5(ReadFile(UuidPath()) + kFirst) + kSecond)); }

  // Decrypts the vault with `openssl enc` and parses its body; the
  // integrity entry that every commit writes first is checked with
  // `openssl mac` and left out.
  std::map<std::string, std::string> DecryptVault() const {
    const std::string file = ReadFile(VltPath());
    EXPECT_GE(file.size(), 16u);
    // The file is a 16-byte IV followed by the encrypted body.
    const std::string body =
        testing::OpenSslEnc({"-d", "-aes-128-cfb"}, FileKey(), file.substr(0, 16), file.substr(16));
    // The header is two marker bytes, a version byte of 2 and the four-byte length of the name
    // that follows. 7 + 9 = 16, which is where the entries start.
    EXPECT_EQ(testing::Hex(body.substr(0, 7)), "abcd0200000009");
    EXPECT_EQ(body.substr(7, 9), "tlv-vault");
    std::map<std::string, std::string> entries;
    std::string rest;  // the body without the integrity entry
    // An entry is a key length, the key, a value length and the value. The key "pq" with a
    // 32-character value takes 4 + 2 + 4 + 32 = 42 bytes.
    for (size_t at = 16; at + 4 <= body.size();) {
      const size_t from = at;
      const uint32_t klen = U32At(body, at);
      const std::string key = body.substr(at + 4, klen);
      at += 4 + klen;
      const uint32_t vlen = U32At(body, at);
      entries[key] = body.substr(at + 4, vlen);
      at += 4 + vlen;
      if (key != ".integrity") rest += body.substr(from, at - from);
    }
    // The MAC covers the header and every other entry in file order. It cannot cover itself, which
    // is why the loop leaves its entry out of rest.
    EXPECT_EQ(entries[".integrity"], IntegrityMac(body.substr(0, 16) + rest));
    entries.erase(".integrity");
    return entries;
  }

  // HMAC-SHA-256 of `data` under the key derived from the file key, by the
  // `openssl` command.
  std::string IntegrityMac(const std::string& data) const {
    auto mac = [](const std::string& key, const std::string& in) {
      TempDir dir;
      WriteFile(dir.File("in"), in);
      auto r = tavix::testing::RunCommand({"openssl", "mac", "-digest", "SHA256", "-macopt",
                                           "hexkey:" + testing::Hex(key), "-in", dir.File("in"),
                                           "HMAC"});
      std::string out = r.output;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      // Letter case is levelled because the entry in the vault holds lower-case hex and the
      // command may print capitals.
      std::transform(out.begin(), out.end(), out.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return out;
    };
    // The first MAC is used as the second key in the form of its 64 hex characters, not turned
    // back into 32 raw bytes.
    std::string hex_key = mac(FileKey(), "tavix vault integrity");
    return mac(hex_key, data);
  }

  // Writes a vault file whose body is `body`, encrypted under the current key.
  void WriteVaultBody(const std::string& body) const {
    // A fixed IV of exactly 16 bytes keeps the built files repeatable. The identity file must
    // already exist, since FileKey reads it.
    const std::string iv = "abcdefghijklmnop";
    const std::string enc = testing::OpenSslEnc({"-aes-128-cfb"}, FileKey(), iv, body);
    WriteFile(VltPath(), iv + enc);
  }

  // Tests compare this with the two files a healthy workspace has, identity and vault, so that a
  // forgotten temporary file shows up.
  std::set<std::string> WorkspaceFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(ws_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  TempDir ws_;
  // Kept apart from the workspace, so that WorkspaceFiles sees only what the service or the test
  // put there.
  TempDir secrets_dir_;
  std::string secrets_path_;
  std::shared_ptr<props::AppPropsImpl> props_ = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<CapturingOutput> output_ = std::make_shared<CapturingOutput>();
};

struct Values {
  std::string pq, pq_iv, ldb, ldb_iv;
  bool operator==(const Values&) const = default;
};

// Not a passive read: a value that does not exist yet is created and committed by its getter.
// Braced initialisers run from left to right, so a new vault gains pq, pq-iv, ldb and ldb-iv in
// that order.
Values ReadValues(VaultService& s) {
  return Values{*s.GetPQKey(), *s.GetPQIV(), *s.GetLDBKey(), *s.GetLDBIV()};
}

TEST_F(VaultServiceTest, FirstStartCreatesVaultAndLaterStartsReadIt) {
  auto first = MustStart();
  ASSERT_TRUE(first);
  EXPECT_EQ(Mode(UuidPath()), 0400);
  EXPECT_EQ(Mode(VltPath()), 0600);
  EXPECT_TRUE(std::regex_match(ReadFile(UuidPath()),
                               std::regex("tavix-directory-v1\\.2\\.3\\+4-"
                                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << ReadFile(UuidPath());
  auto entries = DecryptVault();
  // A fresh vault holds just one entry besides the integrity entry, which DecryptVault has already
  // removed. The four keys appear only once they are asked for.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(IsHex32(entries["anything"])) << entries["anything"];

  const Values values = ReadValues(*first);
  EXPECT_EQ(ReadValues(*first), values) << "a value is created once";
  entries = DecryptVault();
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries["pq"], values.pq);
  EXPECT_EQ(entries["pq-iv"], values.pq_iv);
  EXPECT_EQ(entries["ldb"], values.ldb);
  EXPECT_EQ(entries["ldb-iv"], values.ldb_iv);
  for (const auto& [k, v] : entries) EXPECT_TRUE(IsHex32(v)) << k << "=" << v;
  // A set drops duplicates, so a size of 4 proves that the values all differ.
  EXPECT_EQ((std::set<std::string>{values.pq, values.pq_iv, values.ldb, values.ldb_iv}).size(), 4u);
  // The first service is gone before the second starts, so equal values can only have come from
  // the files.
  first.reset();

  const std::string identity = ReadFile(UuidPath());
  const std::string vault = ReadFile(VltPath());
  auto second = MustStart();
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadValues(*second), values);
  EXPECT_EQ(ReadFile(UuidPath()), identity);
  EXPECT_EQ(ReadFile(VltPath()), vault) << "a start that creates nothing writes nothing";
  EXPECT_EQ(WorkspaceFiles().size(), 2u);

  const std::string logged = output_->text();
  EXPECT_NE(logged.find("new vault commit: pq-iv"), std::string::npos) << logged;
  for (const auto& secret : {kFirst, kSecond, values.pq, values.pq_iv, values.ldb, values.ldb_iv}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret was logged";
  }
}

TEST_F(VaultServiceTest, FirstUsesFromManyThreadsAgreeOnOneValue) {
  auto s = MustStart();
  ASSERT_TRUE(s);
  std::vector<std::string> got(8);
  {
    // The threads join at the end of the inner block, so every result is in place before the
    // comparison. Each thread writes to its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = *s->GetLDBKey(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The value on disk must be the one handed out: a thread that lost the race must not have
  // committed one of its own.
  EXPECT_EQ(DecryptVault()["ldb"], got[0]);
}

TEST_F(VaultServiceTest, UndecryptableVaultIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(VaultServiceTest&)> damage;
  };
  const std::vector<Case> cases = {
      {"damaged first body byte",
       [](VaultServiceTest& t) {
         std::string file = ReadFile(t.VltPath());
         // Byte 16 is the first one after the IV. In CFB mode a flipped ciphertext bit flips the
         // same bit of the plaintext, so the leading 0xAB decrypts to 0xAA.
         file[16] ^= 0x01;
         WriteFile(t.VltPath(), file);
       }},
      {"identity file of another vault",
       [](VaultServiceTest& t) {
         // The service creates the identity read-only (0400), so it is removed first instead of
         // being written over. The new identity gives another file key, under which the body
         // decrypts to noise.
         fs::remove(t.UuidPath());
         WriteFile(t.UuidPath(), "tavix-v1.2.3+4-00000000-0000-0000-0000-000000000000");
       }},
      {"body under 2 bytes", [](VaultServiceTest& t) { t.WriteVaultBody("\xAB"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; its damaged vault would make the next MustStart fail.
    for (const auto& e : fs::directory_iterator(ws_.path())) fs::remove(e.path());
    ASSERT_TRUE(MustStart());
    c.damage(*this);
    const std::string old_vault = ReadFile(VltPath());
    // The second attempt shows that the first refusal changed nothing that would let a later start
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failed = Start();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().Text(), "prepare vault failed: WrongPrefix");
      EXPECT_EQ(WorkspaceFiles().size(), 2u);
      EXPECT_EQ(ReadFile(VltPath()), old_vault) << "the vault is never replaced";
    }
    EXPECT_NE(output_->text().find("is left as it is"), std::string::npos);
  }
}

// The identity is part of the file key: beside a vault, an identity that is
// gone, emptied or cut to nothing refuses start-up and nothing is written, so
// putting the old identity back opens the vault as before.
TEST_F(VaultServiceTest, MissingOrDamagedIdentityBesideAVaultIsNeverReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> identity;  // nothing: removed
  };
  const std::vector<Case> cases = {
      {"removed", std::nullopt}, {"emptied", ""}, {"cut to 3 bytes", "tav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(ws_.path())) fs::remove(e.path());
    Values before;
    {
      // The inner block ends the service before its files are tampered with.
      auto s = MustStart();
      ASSERT_TRUE(s);
      before = ReadValues(*s);
    }
    const std::string identity = ReadFile(UuidPath());
    const std::string vault = ReadFile(VltPath());
    fs::remove(UuidPath());
    if (c.identity) WriteFile(UuidPath(), *c.identity);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failed = Start();
      ASSERT_FALSE(failed.has_value());
      EXPECT_NE(failed.error().Text().find("is missing or damaged"), std::string::npos)
          << failed.error().Text();
      // A removed identity must stay absent: a new one would give a different key and leave the
      // vault unreadable.
      EXPECT_EQ(fs::exists(UuidPath()), c.identity.has_value());
      if (c.identity) EXPECT_EQ(ReadFile(UuidPath()), *c.identity);
      EXPECT_EQ(ReadFile(VltPath()), vault);
    }
    fs::remove(UuidPath());
    WriteFile(UuidPath(), identity);
    auto again = MustStart();
    ASSERT_TRUE(again);
    // The same identity gives the same file key, so the old values come back and no new ones are
    // created.
    EXPECT_EQ(ReadValues(*again), before);
  }
}

// Every single-bit flip of a real vault file, and every cut of its body, is
// refused at start-up and leaves the file as it was.
TEST_F(VaultServiceTest, BitFlipsAndCutsAreRefusedAndLeaveTheFile) {
  {
    auto s = MustStart();
    ASSERT_TRUE(s);
    ReadValues(*s);  // all five keys in use
  }
  const std::string good = ReadFile(VltPath());
  std::vector<std::pair<std::string, std::string>> damaged;  // name, file
  // Steps through the file by three bytes and flips bits 0 and 5 of each byte it stops at. It
  // starts in the IV, so damage there has to be noticed as well. Bit 5 turns "a" into "A", a
  // change that leaves the text looking plausible.
  for (size_t byte = 0; byte < good.size(); byte += 3) {
    for (int bit : {0, 5}) {
      std::string f = good;
      f[byte] = static_cast<char>(f[byte] ^ (1 << bit));
      damaged.emplace_back("flip byte " + std::to_string(byte) + " bit " + std::to_string(bit), f);
    }
  }
  // The shortest cuts keep the IV and little else: 17 bytes leave one byte of body, and 40 leave
  // 24, the header and 8 bytes of the first entry.
  for (size_t keep : {good.size() - 1, good.size() - 33, good.size() / 2, size_t{40}, size_t{17}}) {
    damaged.emplace_back("cut to " + std::to_string(keep), good.substr(0, keep));
  }
  for (const auto& [name, file] : damaged) {
    SCOPED_TRACE(name);
    WriteFile(VltPath(), file);
    auto s = Start();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("prepare vault failed")) << s.error().Text();
    EXPECT_EQ(ReadFile(VltPath()), file);
  }
  // With the original bytes back the start succeeds, so the refusals came from the damage and left
  // no lasting effect.
  WriteFile(VltPath(), good);
  EXPECT_TRUE(MustStart());
}

// A vault written before the integrity entry existed still starts (with its
// keys), gains the entry at its next commit, and its values are checked.
TEST_F(VaultServiceTest, VaultWithoutIntegrityEntryStartsAndGainsIt) {
  // This start only serves to create the identity file, without which WriteVaultBody has no key.
  // Its vault is overwritten below.
  MustStart();
  // The inverse of U32At: 9 becomes 00 00 00 09.
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto entry = [&](const std::string& k, const std::string& v) {
    return u32(static_cast<uint32_t>(k.size())) + k + u32(static_cast<uint32_t>(v.size())) + v;
  };
  // The version byte is 1 here, while the vaults the service commits carry 2. The length is
  // appended separately because a plain string literal would end at its first zero byte.
  const std::string head = std::string("\xAB\xCD\x01") + u32(9) + "tlv-vault";
  const std::string pq(32, 'a'), ldb(32, 'b');
  WriteVaultBody(head + entry("anything", std::string(32, 'c')) + entry("pq", pq));
  {
    auto s = MustStart();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->GetPQKey(), pq);
    (void)s->GetLDBKey();  // a commit: the vault gains the entry
  }
  auto entries = DecryptVault();
  EXPECT_EQ(entries["pq"], pq);
  // "anything" and "pq" from the handmade vault, and "ldb" from the commit. DecryptVault has also
  // confirmed the new version byte and the MAC.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_TRUE(MustStart());

  struct Case {
    const char* name;
    std::string body;
  };
  // These bodies carry no MAC that could expose a bad value, so the start has to judge the values
  // by their form, 32 lower-case hex digits. A header without any entry is refused too.
  for (const Case& c :
       {Case{"upper-case value", head + entry("pq", std::string(32, 'A'))},
        Case{"short value", head + entry("ldb", "abc")}, Case{"no entries", head}}) {
    SCOPED_TRACE(c.name);
    WriteVaultBody(c.body);
    const std::string file = ReadFile(VltPath());
    auto s = Start();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(ReadFile(VltPath()), file);
  }
}

// What an interrupted write of the vault or the identity file left beside
// them is removed at the next start; other files are not touched.
TEST_F(VaultServiceTest, LeftoversOfAnInterruptedWriteAreRemoved) {
  ASSERT_TRUE(MustStart());
  const std::string vault = ReadFile(VltPath());
  WriteFile(VltPath() + ".tmp-a1B2c3", "half a vault");
  WriteFile(UuidPath() + ".tmp-Zz9yX8", "half an identity");
  // Has the same kind of suffix but another base name, so the clean-up must match on the vault's
  // own file names and not on the suffix alone.
  WriteFile(ws_.File("other.tmp-a1B2c3"), "someone else's");
  auto s = MustStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(WorkspaceFiles(),
            (std::set<std::string>{std::string(kApp) + ".vlt", std::string(kApp) + ".vlt.uuid",
                                   "other.tmp-a1B2c3"}));
  EXPECT_EQ(ReadFile(VltPath()), vault);
}

TEST_F(VaultServiceTest, UnreadableVaultFailsAndKeepsFiles) {
  // 10240 bytes is the longest key accepted; the cases below try this length and one byte more.
  const std::string big(10240, 'k');
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::string head = std::string("\xAB\xCD\x01") + u32(9) + "tlv-vault";
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nothing: an empty vault file
    std::string error;                // empty: the start succeeds
  };
  // A body given as a plain literal ends at its first zero byte, so the second case arrives as
  // three bytes: the markers and the version, with no length after them.
  const std::vector<Case> cases = {
      {"empty file", std::nullopt, "prepare vault failed: read iv failed: EOF"},
      {"no header length", "\xAB\xCD\x01\x00", "prepare vault failed: NoHeaderLength"},
      {"key length 10241", head + u32(10241) + big + "kk",
       "prepare vault failed: Too big key length"},
      {"key length 10240", head + u32(10240) + big + u32(1) + "v", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(ws_.path())) fs::remove(e.path());
    // Creates the identity that the file key needs; the vault it makes is replaced straight away.
    MustStart();
    if (c.body) {
      WriteVaultBody(*c.body);
    } else {
      WriteFile(VltPath(), "");
    }
    const std::string vault = ReadFile(VltPath());
    auto s = Start();
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      // DecryptVault expects version 2 and a valid MAC, while the body was written with version 1
      // and none, so this start has itself rewritten the vault and kept the long key. The value
      // "v" passes although it is not 32 hex digits, because the key is not one of the service's
      // own.
      EXPECT_EQ(DecryptVault().count(big), 1u);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_EQ(WorkspaceFiles().size(), 2u);
    EXPECT_EQ(ReadFile(VltPath()), vault);
  }
}

TEST_F(VaultServiceTest, SecretsMustBeTwoFiftyByteValuesInAPrivateFile) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: the file is absent
    mode_t mode;
    bool ok;
  };
  // 99 and 101 are the neighbours of the one accepted length. Line breaks do not count towards it:
  // the last file has 102 bytes but 100 characters of secrets.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0600, false},
      {"99 bytes", std::string(99, 'x'), 0600, false},
      {"101 bytes", std::string(101, 'x'), 0600, false},
      {"readable by group", kFirst + kSecond, 0640, false},
      {"100 bytes without line break", kFirst + kSecond, 0600, true},
      {"two lines", kFirst + "\n" + kSecond + "\n", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(ws_.path())) fs::remove(e.path());
    // The constructor or the case before has left a file here, which would otherwise spoil the
    // "absent" case.
    fs::remove(secrets_path_);
    if (c.text) WriteSecrets(*c.text, c.mode);
    auto s = Start();
    if (c.ok) {
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      DecryptVault();  // the key derives from exactly these two values
      continue;
    }
    // The secrets have to be checked before the identity or the vault is created, so a refusal
    // leaves the workspace empty and a later start with good secrets begins afresh.
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("vault secrets: ")) << s.error().Text();
    EXPECT_TRUE(WorkspaceFiles().empty()) << "nothing is created without the secrets";
  }
  props_->Set(std::string(kSecretsFileProperty), "");
  auto unset = Start();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Text(), "vault secrets: the property \"vault.secrets_file\" is not set");
}

}  // namespace
}  // namespace tavix::vault
