/*
 * Tests a key-value vault that loads its content with Prepare, changes it in memory with Set and
 * stores it with Commit. The vault owns a storage that reads and writes the whole body; storages
 * can be stacked, as when an AES layer wraps a file. The body is a prefix, a length-prefixed
 * header and then length-prefixed keys and values. The tests build bodies by hand to pin down the
 * format, and read stored files back through a second vault or the OpenSSL command line to show
 * that the data really reached the storage.
 */
#include "lib/vault/tlv_vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "lib/ciphers/openssl_cli_testing.h"
#include "lib/vault/storage.h"

namespace tavix::vault {
namespace TAVIX_TEST_UNIT {

using testing::ReadFile;
using testing::TempDir;

// A storage that keeps the body in memory, shared with the test.
class MemoryStorage : public VaultStorage {
 public:
  explicit MemoryStorage(std::shared_ptr<std::optional<std::string>> body)
      : body_(std::move(body)) {}
  // No value means nothing was ever stored, which loads as an empty vault. An empty string is a
  // stored body without a prefix, and Prepare refuses it.
  Result<std::optional<std::string>> Read() override { return *body_; }
  Status Write(std::string_view data) override {
    *body_ = std::string(data);
    return Ok();
  }

 private:
  // Shared because the vault takes ownership of the storage; the test keeps its own handle to
  // inspect the body or pass it to a second vault.
  std::shared_ptr<std::optional<std::string>> body_;
};

// Big-endian, highest byte first: 10241 becomes 00 00 28 01.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Entry("a", "1") takes 10 bytes: 00 00 00 01, "a", 00 00 00 01, "1".
std::string Entry(const std::string& k, const std::string& v) {
  return U32(k.size()) + k + U32(v.size()) + v;
}

// 16 bytes in all: three fixed ones, a four-byte length and the nine letters it counts.
const std::string kHead = std::string("\xAB\xCD\x01") + U32(9) + "tlv-vault";

// Copying into a sorted map makes comparisons independent of the order in which the vault lists
// its keys.
std::map<std::string, std::string> Contents(const Vault& v) {
  std::map<std::string, std::string> out;
  for (const auto& k : v.GetKeys()) out[k] = *v.Get(k);
  return out;
}

TEST(TLVVaultTest, CommitThenPrepareRoundTrips) {
  auto body = std::make_shared<std::optional<std::string>>();
  auto v = NewTLVVault(std::make_unique<MemoryStorage>(body));
  ASSERT_TRUE(v->Prepare()) << "no body yet is an empty vault";
  EXPECT_TRUE(v->GetKeys().empty());
  EXPECT_TRUE(v->Get("pq").error().Is(NotExits()));
  ASSERT_TRUE(v->Set("pq", "0123456789abcdef0123456789abcdef"));
  // An empty value must survive as a present key; the comparison of contents below would miss the
  // key if it were dropped.
  ASSERT_TRUE(v->Set("empty", ""));
  ASSERT_TRUE(v->Commit());
  ASSERT_TRUE(body->has_value());
  EXPECT_TRUE(body->value().starts_with(kHead));

  auto again = NewTLVVault(std::make_unique<MemoryStorage>(body));
  ASSERT_TRUE(again->Prepare());
  EXPECT_EQ(Contents(*again), Contents(*v));

  EXPECT_FALSE(v->IsClosed());
  v->Close();
  // Closing twice must be harmless.
  v->Close();
  EXPECT_TRUE(v->IsClosed());
}

TEST(TLVVaultTest, PrepareBodies) {
  // 10240 is the longest key or value accepted, so the cases below sit exactly on the limit and
  // one above it. The refused value supplies only 10240 of its declared 10241 bytes, so the limit
  // has to be checked before the remaining length.
  const std::string big(10240, 'k');
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
    // Compared after failures too: entries read before the fault stay in the vault, so a value cut
    // short after a=1 reports an error and still leaves a=1.
    std::map<std::string, std::string> want;
  };
  // Only the first two bytes are compared as the prefix: a third byte of 07 and a header "xyz"
  // still load. A header length beyond the end of the body is no error and yields no entries.
  const std::vector<Case> cases = {
      {"empty body", "", "WrongPrefix", {}},
      {"one byte", "\xAB", "WrongPrefix", {}},
      {"wrong prefix", "\xAB\xCE\x01" + U32(9) + "tlv-vault", "WrongPrefix", {}},
      {"no header length", "\xAB\xCD\x01\x00\x00\x00", "NoHeaderLength", {}},
      {"other format byte and header are read",
       "\xAB\xCD\x07" + U32(3) + "xyz" + Entry("a", "1"),
       "",
       {{"a", "1"}}},
      {"header longer than body", "\xAB\xCD\x01" + U32(1000) + "short", "", {}},
      {"trailing bytes ignored", kHead + Entry("a", "1") + "\x00\x00\x01", "", {{"a", "1"}}},
      {"later duplicate wins", kHead + Entry("a", "1") + Entry("a", "2"), "", {{"a", "2"}}},
      {"key length 10240 accepted", kHead + Entry(big, "v"), "", {{big, "v"}}},
      {"value length 10240 accepted", kHead + Entry("k", big), "", {{"k", big}}},
      {"key length 10241 refused", kHead + U32(10241) + big + "k", "Too big key length", {}},
      {"value length 10241 refused",
       kHead + Entry("a", "1") + U32(1) + "k" + U32(10241) + big,
       "Too big value length",
       {{"a", "1"}}},
      {"key cut short", kHead + U32(5) + "abc", "No enough data left", {}},
      {"no value length", kHead + U32(1) + "k" + "\x00\x00", "no valid value length", {}},
      {"value cut short",
       kHead + Entry("a", "1") + U32(1) + "k" + U32(10) + "abcd",
       "No enough data left for value",
       {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<std::optional<std::string>>(c.body);
    auto v = NewTLVVault(std::make_unique<MemoryStorage>(body));
    auto st = v->Prepare();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    EXPECT_EQ(Contents(*v), c.want) << c.name;
  }
}

// The stored form of the AES layer: 16 letters, then the body in AES-CFB.
TEST(AesFileStorageTest, StoredFormDecryptsWithOpenSsl) {
  TempDir dir;
  const std::string path = dir.File("x.vlt");
  const std::string key = "0123456789ABCDEF";
  // Commit passes the plain body to the AES layer, which encrypts it and hands the result to the
  // file storage.
  auto v = NewTLVVault(NewAesVaultStorage(key, NewFileVaultStorage(path)));
  ASSERT_TRUE(v->Prepare());
  ASSERT_TRUE(v->Set("anything", "value"));
  ASSERT_TRUE(v->Commit());
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string first = ReadFile(path);
  ASSERT_GT(first.size(), 16u);
  const std::string iv = first.substr(0, 16);
  EXPECT_TRUE(std::all_of(iv.begin(), iv.end(), [](char c) { return std::isalpha(c); })) << iv;
  // CFB adds no padding, so the file is the 16 letters plus as many bytes as the plain body: 16 +
  // 37 = 53 here. Decrypting with a separate program shows that the layout is right, not merely
  // that reading mirrors writing.
  EXPECT_EQ(testing::OpenSslEnc({"-d", "-aes-128-cfb"}, key, iv, first.substr(16)),
            kHead + Entry("anything", "value"));

  // Nothing changed since the last commit, yet the body is written again. Reusing an IV under one
  // key in CFB would reveal where two bodies begin alike.
  ASSERT_TRUE(v->Commit());
  EXPECT_NE(ReadFile(path).substr(0, 16), iv) << "every write draws a new IV";

  auto again = NewTLVVault(NewAesVaultStorage(key, NewFileVaultStorage(path)));
  ASSERT_TRUE(again->Prepare());
  EXPECT_EQ(*again->Get("anything"), "value");
}

TEST(AesFileStorageTest, EmptyFileAndBadKey) {
  TempDir dir;
  const std::string path = dir.File("x.vlt");
  testing::WriteFile(path, "");
  auto v = NewTLVVault(NewAesVaultStorage("0123456789ABCDEF", NewFileVaultStorage(path)));
  // The file exists, so this is not the empty vault a missing file stands for; the read fails
  // because the IV is not there.
  auto st = v->Prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read iv failed: EOF");

  auto bad = NewTLVVault(NewAesVaultStorage("short", NewFileVaultStorage(dir.File("y.vlt"))));
  EXPECT_FALSE(bad->Commit());
  EXPECT_FALSE(std::filesystem::exists(dir.File("y.vlt"))) << "a bad key leaves no file";
}

// A write that fails part way (here: the file-size limit is hit while the new
// body is written) must leave the previous vault whole and readable.
TEST(AesFileStorageTest, FailedWriteKeepsPreviousVault) {
  TempDir dir;
  const std::string path = dir.File("x.vlt");
  const std::string key = "0123456789ABCDEF";
  auto v = NewTLVVault(NewAesVaultStorage(key, NewFileVaultStorage(path)));
  ASSERT_TRUE(v->Prepare());
  ASSERT_TRUE(v->Set("pq", std::string(32, 'a')));
  ASSERT_TRUE(v->Set("ldb", std::string(32, 'b')));
  ASSERT_TRUE(v->Commit());
  const std::string before = ReadFile(path);

  ASSERT_TRUE(v->Set("big", std::string(4096, 'c')));
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ kills the process. Ignored, it lets the oversized write fail with an error
  // that Commit can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, because a process without privileges could not raise the hard
  // one again. The 4096-byte value alone exceeds 1024 bytes.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = v->Commit();
  // The limit and the handler apply to the whole process, so both are restored before the
  // assertion can leave the test.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st) << "the write was expected to fail";

  // Equality of the raw bytes covers the IV as well, so the old file was not even rewritten with
  // the same content.
  EXPECT_EQ(ReadFile(path), before);
  auto again = NewTLVVault(NewAesVaultStorage(key, NewFileVaultStorage(path)));
  ASSERT_TRUE(again->Prepare());
  EXPECT_EQ(Contents(*again), (std::map<std::string, std::string>{{"pq", std::string(32, 'a')},
                                                                  {"ldb", std::string(32, 'b')}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file is left behind";
}

TEST(FileVaultStorageTest, UnreadableFileIsAnErrorNotAnEmptyVault) {
  TempDir dir;
  // A path through a regular file cannot be examined (ENOTDIR), unlike a
  // missing file, which is an empty vault.
  testing::WriteFile(dir.File("plain"), "x");
  auto missing = NewFileVaultStorage(dir.File("missing.vlt"))->Read();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(NewFileVaultStorage(dir.File("plain/x.vlt"))->Read());
}

}  // namespace
}  // namespace tavix::vault
