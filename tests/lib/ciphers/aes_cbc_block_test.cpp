#include "lib/ciphers/aes_cbc_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/ciphers/openssl_cli_testing.h"

namespace tavix::ciphers {
namespace TAVIX_TEST_UNIT {

// Keys and IVs as the system's callers pass them: vault texts taken as bytes.
const std::string kKey32 = "0123456789abcdef0123456789abcdef";
const std::string kIV = "fedcba9876543210fedcba9876543210";

std::unique_ptr<Block> MustBlock(const std::string& key = kKey32, const std::string& iv = kIV) {
  auto block = NewAesCBCBlock(key, iv);
  EXPECT_TRUE(block.has_value()) << block.error().Text();
  return std::move(*block);
}

using testing::Hex;

// `openssl enc` with the 16 bytes of IV the block uses.
std::string OpenSslEnc(const std::vector<std::string>& flags, const std::string& key,
                       const std::string& iv, std::string_view input) {
  return testing::OpenSslEnc(flags, key, iv.substr(0, 16), input);
}

TEST(AesCBCBlockTest, MatchesOpenSslEncForEveryKeySize) {
  const std::vector<std::pair<std::string, std::string>> ciphers = {
      {"0123456789abcdef", "-aes-128-cbc"},
      {"0123456789abcdef01234567", "-aes-192-cbc"},
      {kKey32, "-aes-256-cbc"},
  };
  for (const auto& [key, name] : ciphers) {
    auto block = MustBlock(key);
    for (size_t len : {1, 15, 16, 17, 33, 100}) {
      std::string plain;
      for (size_t i = 0; i < len; ++i) plain += static_cast<char>('A' + i % 50);
      SCOPED_TRACE(name + " length " + std::to_string(len));
      std::string want = OpenSslEnc({name}, key, kIV, plain);
      EXPECT_EQ(Hex(block->Encrypt(plain)), Hex(want));
      EXPECT_EQ(block->Decrypt(want), plain);
    }
  }
}

TEST(AesCBCBlockTest, EncryptLengthsAndPadding) {
  auto block = MustBlock();
  struct Case {
    size_t in;
    size_t out;
  };
  for (Case c : std::vector<Case>{{0, 0}, {1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}}) {
    std::string plain(c.in, 'x');
    std::string enc = block->Encrypt(plain);
    EXPECT_EQ(enc.size(), c.out) << c.in;
    EXPECT_EQ(block->Encrypt(plain), enc) << "same input, same bytes";
    EXPECT_EQ(block->Decrypt(enc), plain) << c.in;
  }
  // A whole block of input gains a whole block of padding bytes 16.
  std::string raw = OpenSslEnc({"-d", "-aes-256-cbc", "-nopad"}, kKey32, kIV,
                               block->Encrypt(std::string(16, 'x')));
  EXPECT_EQ(raw, std::string(16, 'x') + std::string(16, '\x10'));
}

TEST(AesCBCBlockTest, LenientDecrypt) {
  auto block = MustBlock();
  // The first n blocks of the encryption of chosen plaintext decrypt to those
  // blocks exactly, so the last decrypted byte can be chosen.
  auto cipher_of = [&](const std::string& plain) {
    return block->Encrypt(plain).substr(0, plain.size());
  };
  const std::string p16_zero = std::string(15, 'a') + '\0';
  const std::string p32_big = std::string(31, 'b') + '\x21';  // 33 > 32
  const std::string p32_twenty = std::string(31, 'c') + '\x14';
  const std::string p32_all = std::string(31, 'd') + '\x20';
  const std::string p32_high = std::string(31, 'e') + '\x11';  // 17 > one block
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::string c32_big = cipher_of(p32_big);
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"15 bytes", std::string(15, 'z'), std::string(15, 'z')},
      {"17 bytes", std::string(17, 'z'), std::string(17, 'z')},
      {"24 bytes", std::string(24, 'z'), std::string(24, 'z')},
      {"last byte 0 keeps all", cipher_of(p16_zero), p16_zero},
      {"last byte above length gives input", c32_big, c32_big},
      {"last byte 20 keeps 12", cipher_of(p32_twenty), p32_twenty.substr(0, 12)},
      {"last byte equal to length gives empty", cipher_of(p32_all), ""},
      {"last byte above 16 removes that many", cipher_of(p32_high), p32_high.substr(0, 15)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(block->Decrypt(c.input)), Hex(c.want)) << c.name;
  }
}

TEST(AesCBCBlockTest, RefusesBadKeyAndShortIV) {
  auto bad_key = NewAesCBCBlock("0123456789", kIV);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(), "NewCipherFailed: invalid key size 10");
  auto short_iv = NewAesCBCBlock(kKey32, "0123456789");
  ASSERT_FALSE(short_iv.has_value());
  EXPECT_TRUE(short_iv.error().Text().starts_with("NewCipherFailed: ")) << short_iv.error().Text();
}

TEST(AesCBCBlockTest, OnlyFirstSixteenIVBytesCount) {
  auto a = MustBlock(kKey32, kIV);
  auto b = MustBlock(kKey32, kIV.substr(0, 16) + "ignored-rest-of-iv");
  EXPECT_EQ(a->Encrypt("same text"), b->Encrypt("same text"));
}

TEST(AesCBCBlockTest, SharedBlockFromManyThreads) {
  auto block = MustBlock();
  const std::string plain = "a value long enough to span several blocks of AES";
  const std::string want = block->Encrypt(plain);
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (block->Encrypt(plain) != want || block->Decrypt(want) != plain) ++mismatches;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(PKCS7PaddingTest, AddsOneToBlockSizeBytes) {
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc", 4), "abc\x01");
  EXPECT_EQ(PKCS7Padding("abcd", 4), std::string("abcd") + std::string(4, '\x04'));
  EXPECT_EQ(PKCS7Padding("abcde", 8), std::string("abcde") + std::string(3, '\x03'));
}

}  // namespace
}  // namespace tavix::ciphers
