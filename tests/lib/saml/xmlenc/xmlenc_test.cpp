/*
 * Tests XML encryption by round trips through the library itself, by exchange with the xmlsec1
 * command in both directions, and by exact error texts for broken input. The fixture has openssl
 * make two RSA pairs and one EC pair in a temporary directory that all its tests share; Encrypt
 * takes a raw key or a certificate, and Decrypt takes the raw key or the private key. The openssl
 * and xmlsec1 programs must be installed, since a failing command fails the test.
 */
#include "lib/saml/xmlenc/xmlenc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/strings/base64.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavix::saml::xmlenc {
namespace TAVIX_TEST_UNIT {

constexpr std::string_view kAes128Cbc = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
constexpr std::string_view kAes192Cbc = "http://www.w3.org/2001/04/xmlenc#aes192-cbc";
constexpr std::string_view kAes256Cbc = "http://www.w3.org/2001/04/xmlenc#aes256-cbc";
constexpr std::string_view kDes3Cbc = "http://www.w3.org/2001/04/xmlenc#tripledes-cbc";
constexpr std::string_view kAes128Gcm = "http://www.w3.org/2009/xmlenc11#aes128-gcm";
constexpr std::string_view kOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p";
constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary and closes at the end of the statement, so a command started next
// finds the whole file.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Makes repeatable bytes 3, 10, 17 and so on, wrapping at 256. Since 7 and 256 share no factor,
// 256 bytes in a row contain every value once, zero included, which shows up code that treats the
// data as text. It serves for keys as well as for plain text.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// The element as a peer would send it: written out and read back.
Element Reparsed(const Element& e) {
  // Writing and parsing again makes sure that the element does not depend on anything held just in
  // memory, such as a prefix that was never declared.
  auto back = ParseElement(WriteXml(e));
  EXPECT_TRUE(back.has_value()) << back.error().Text();
  return back ? *back : Element();
}

// The key files are made once for the suite, and the helpers parse them afresh on each call.
class XmlEncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("xmlenc");
    // "other" has the same type and size as "rsa", so the test that swaps them can fail just
    // because the keys do not belong together.
    for (const char* name : {"rsa", "other"}) {
      // The -nodes option leaves the key file unencrypted, so the parser needs no password.
      auto r = testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-subj", "/CN=enc", "-days", "2", "-keyout",
                                    dir_->File(std::string(name) + ".key"), "-out",
                                    dir_->File(std::string(name) + ".crt")});
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    // An EC certificate is valid but useless for RSA key transport; it is there to be refused.
    auto ec =
        testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=ec", "-days",
                             "2", "-keyout", dir_->File("ec.key"), "-out", dir_->File("ec.crt")});
    ASSERT_EQ(ec.exit_code, 0) << ec.output;
  }
  static void TearDownTestSuite() { delete dir_; }

  static PrivateKey Priv(const std::string& name) {
    auto k = ParsePrivateKeyPem(ReadFile(dir_->File(name + ".key")));
    EXPECT_TRUE(k.has_value());
    return *k;
  }
  static Certificate Cert(const std::string& name) {
    auto c = ParseCertificatePem(ReadFile(dir_->File(name + ".crt")));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(XmlEncTest, EveryCipherRoundTripsAloneAndUnderEachKeyTransport) {
  // An underscore and 32 hex digits. The underscore matters because an XML ID may not begin with a
  // digit.
  const std::regex id_form("_[0-9a-f]{32}");
  const PrivateKey priv = Priv("rsa");
  const Certificate cert = Cert("rsa");
  // Five ciphers, three ways to supply the key and four sizes make 60 round trips.
  for (std::string_view uri : {kAes128Cbc, kAes192Cbc, kAes256Cbc, kDes3Cbc, kAes128Gcm}) {
    auto cipher = FindBlockCipher(uri);
    ASSERT_TRUE(cipher) << uri;
    EXPECT_EQ(cipher->Algorithm(), uri);
    // Transport 0 uses the block cipher directly with a raw key, 1 wraps a key with OAEP and 2
    // with PKCS #1 v1.5.
    for (int transport = 0; transport < 3; ++transport) {
      // Zero and one byte test the short end. Sixteen bytes fill whole blocks exactly, where CBC
      // padding must add a further block, and 100000 spans many blocks.
      for (size_t size : {0, 1, 16, 100000}) {
        SCOPED_TRACE(fmt::format("{} transport {} size {}", uri, transport, size));
        const std::string plain = Bytes(size);
        // Result has to start with something. An error is chosen so that a branch that forgot to
        // assign it would fail the check below.
        Result<Element> encrypted = Fail("unset");
        Key decrypt_key;
        if (transport == 0) {
          const std::string key = Bytes(cipher->KeySize());
          encrypted = cipher->Encrypt(key, plain);
          decrypt_key = key;
        } else {
          auto rsa = transport == 1 ? OAEP(nullptr, cipher) : PKCS1v15(cipher);
          // Sealed for the certificate and opened with the private key. The key of the block
          // cipher itself stays inside the element.
          encrypted = rsa->Encrypt(cert, plain);
          decrypt_key = priv;
        }
        ASSERT_TRUE(encrypted.has_value()) << encrypted.error().Text();
        EXPECT_EQ(encrypted->FullTag(), "xenc:EncryptedData");
        ASSERT_NE(encrypted->Get("Id"), nullptr);
        EXPECT_TRUE(std::regex_match(*encrypted->Get("Id"), id_form)) << *encrypted->Get("Id");
        auto back = Decrypt(decrypt_key, Reparsed(*encrypted));
        ASSERT_TRUE(back.has_value()) << back.error().Text();
        EXPECT_EQ(*back, plain);
      }
    }
  }
}

TEST_F(XmlEncTest, GivenGcmNonceLeadsTheCipherValue) {
  auto gcm = FindBlockCipher(kAes128Gcm);
  auto e = gcm->Encrypt(Bytes(16), "secret", std::string("nonce-twelve"));
  ASSERT_TRUE(e.has_value());
  // The last child is CipherData and its first child is CipherValue, so this relies on the order
  // in which Encrypt adds them.
  const Element* value = e->ChildElements().back()->ChildElements().front();
  auto bytes = strings::Base64Decode(value->Text());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->starts_with("nonce-twelve"));
  // A nonce of 12, the 6 letters of "secret" and a tag of 16 make 34 bytes. GCM adds no padding.
  EXPECT_EQ(bytes->size(), 12u + 6u + 16u);
  // A nonce of the wrong length has to be refused rather than padded or cut.
  EXPECT_FALSE(gcm->Encrypt(Bytes(16), "secret", std::string("short")).has_value());
}

// What xmlsec1 encrypts, we decrypt.
TEST_F(XmlEncTest, DecryptsWhatXmlsecEncrypts) {
  const std::string aes_key = Bytes(16), des_key = Bytes(24);
  WriteFile(dir_->File("aes.bin"), aes_key);
  WriteFile(dir_->File("des.bin"), des_key);
  // Writes the template that xmlsec1 fills in. With a key algorithm it gains a KeyInfo with an
  // EncryptedKey, whose empty CipherValue receives the wrapped session key; without one the data
  // is encrypted directly under the key from the command line.
  auto tmpl = [](std::string_view data_alg, std::string_view key_alg) {
    std::string t =
        "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\">\n"
        "  <EncryptionMethod Algorithm=\"" +
        std::string(data_alg) + "\"/>\n";
    if (!key_alg.empty()) {
      t += "  <KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n"
           "    <EncryptedKey xmlns=\"http://www.w3.org/2001/04/xmlenc#\">\n"
           "      <EncryptionMethod Algorithm=\"" +
           std::string(key_alg) +
           "\"/>\n"
           "      <CipherData><CipherValue/></CipherData>\n"
           "    </EncryptedKey>\n  </KeyInfo>\n";
    }
    return t + "  <CipherData><CipherValue/></CipherData>\n</EncryptedData>\n";
  };
  struct Case {
    std::string name, data_alg, key_alg;
    std::vector<std::string> key_args;
    Key key;
    size_t size;
  };
  const std::string cert = dir_->File("rsa.crt");
  // In the two RSA cases xmlsec1 makes up the session key, so the test never knows it and has to
  // recover it with the private key. The others share a raw key through a file. The "empty" case
  // has no plain text, so its result is padding alone.
  const Case cases[] = {
      {"oaep",
       std::string(kAes128Cbc),
       std::string(kOaep),
       {"--pubkey-cert-pem", cert, "--session-key", "aes-128"},
       Priv("rsa"),
       1000},
      {"rsa15",
       std::string(kAes256Cbc),
       std::string(kRsa15),
       {"--pubkey-cert-pem", cert, "--session-key", "aes-256"},
       Priv("rsa"),
       100},
      {"des", std::string(kDes3Cbc), "", {"--deskey", dir_->File("des.bin")}, des_key, 33},
      {"gcm", std::string(kAes128Gcm), "", {"--aeskey", dir_->File("aes.bin")}, aes_key, 50},
      {"empty", std::string(kAes128Cbc), "", {"--aeskey", dir_->File("aes.bin")}, aes_key, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Bytes(c.size);
    WriteFile(dir_->File(c.name + ".bin"), plain);
    WriteFile(dir_->File(c.name + ".tmpl"), tmpl(c.data_alg, c.key_alg));
    std::vector<std::string> argv = {"xmlsec1", "--encrypt"};
    argv.insert(argv.end(), c.key_args.begin(), c.key_args.end());
    for (const std::string& a :
         {std::string("--binary-data"), dir_->File(c.name + ".bin"), std::string("--output"),
          dir_->File(c.name + ".xml"), dir_->File(c.name + ".tmpl")}) {
      argv.push_back(a);
    }
    auto r = testing::RunCommand(argv);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto element = ParseElement(ReadFile(dir_->File(c.name + ".xml")));
    ASSERT_TRUE(element.has_value()) << element.error().Text();
    // Not sent through Reparsed, because the element has already been read from the file written
    // by xmlsec1.
    auto back = Decrypt(c.key, *element);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

// What we encrypt, xmlsec1 decrypts.
TEST_F(XmlEncTest, XmlsecDecryptsWhatWeEncrypt) {
  const std::string aes_key = Bytes(16), des_key = Bytes(24);
  WriteFile(dir_->File("aes-out.bin"), aes_key);
  WriteFile(dir_->File("des-out.bin"), des_key);
  const Certificate cert = Cert("rsa");
  // The digest is passed explicitly here, where the failure test below calls OAEP with its
  // defaults.
  auto sha1 = FindDigestMethod("http://www.w3.org/2000/09/xmldsig#sha1");
  ASSERT_TRUE(sha1);
  struct Case {
    std::string name;
    // Takes just the plain text; each lambda reaches its key or certificate by reference, so the
    // cases must not outlive this test's locals.
    std::function<Result<Element>(std::string_view)> encrypt;
    std::vector<std::string> key_args;
  };
  const Case cases[] = {
      {"cbc",
       [&](std::string_view p) { return FindBlockCipher(kAes128Cbc)->Encrypt(aes_key, p); },
       {"--aeskey", dir_->File("aes-out.bin")}},
      {"des",
       [&](std::string_view p) { return FindBlockCipher(kDes3Cbc)->Encrypt(des_key, p); },
       {"--deskey", dir_->File("des-out.bin")}},
      {"gcm",
       [&](std::string_view p) { return FindBlockCipher(kAes128Gcm)->Encrypt(aes_key, p); },
       {"--aeskey", dir_->File("aes-out.bin")}},
      {"rsa15",
       [&](std::string_view p) { return PKCS1v15()->Encrypt(cert, p); },
       {"--privkey-pem", dir_->File("rsa.key")}},
      {"oaep-sha1",
       [&](std::string_view p) { return OAEP(sha1)->Encrypt(cert, p); },
       {"--privkey-pem", dir_->File("rsa.key")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = "<p>" + Bytes(40).substr(10, 0) + "plain text " + c.name + "</p>";
    auto e = c.encrypt(plain);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    WriteFile(dir_->File(c.name + "-ours.xml"), WriteXml(*e));
    std::vector<std::string> argv = {"xmlsec1", "--decrypt"};
    argv.insert(argv.end(), c.key_args.begin(), c.key_args.end());
    argv.push_back("--output");
    argv.push_back(dir_->File(c.name + "-ours.out"));
    argv.push_back(dir_->File(c.name + "-ours.xml"));
    auto r = testing::RunCommand(argv);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Compares every byte, so padding that was left on or cut too far would show.
    EXPECT_EQ(ReadFile(dir_->File(c.name + "-ours.out")), plain);
  }
}

// Builds an EncryptedData by hand with any algorithm name and any bytes, which gives the failure
// cases input that Encrypt would not produce.
Element WithCipherValue(std::string_view alg, std::string_view bytes) {
  Element e("xenc:EncryptedData");
  // The prefix must be declared on the element, as it is written out and parsed again before
  // decryption.
  e.Set("xmlns:xenc", std::string(kXmlEncNs));
  e.AddChild(Element("xenc:EncryptionMethod").Set("Algorithm", std::string(alg)));
  Element data("xenc:CipherData");
  data.AddChild(Element("xenc:CipherValue").AddText(strings::Base64Encode(bytes)));
  e.AddChild(std::move(data));
  return e;
}

// A CBC cipher text of the given decrypted blocks, made with the raw cipher.
std::string RawCbc(std::string_view key, std::string_view blocks) {
  std::string iv(16, 'i');
  auto e = FindBlockCipher(kAes128Cbc)->Encrypt(std::string(key), blocks);
  // Encrypt pads: decrypting the first len(blocks) bytes after the vector
  // with the same vector gives back `blocks` (CBC is prefix-stable).
  auto all = strings::Base64Decode(e->ChildElements().back()->ChildElements().front()->Text());
  // For one block Encrypt yields 48 bytes: vector, block and padding block. Keeping 32 drops the
  // padding, so the decrypter takes the last byte of `blocks` for the padding length.
  return all->substr(0, 16 + blocks.size());
}

TEST_F(XmlEncTest, FailuresCarryTheirTexts) {
  const std::string key = Bytes(16);
  auto gcm_element = FindBlockCipher(kAes128Gcm)->Encrypt(key, "data");
  ASSERT_TRUE(gcm_element.has_value());
  Element flipped = *gcm_element;
  {
    Element& value = *flipped.children.back().element->children.back().element;
    auto bytes = *strings::Base64Decode(value.Text());
    // The last byte belongs to the GCM tag, so nonce and cipher text stay intact and just the
    // authentication can fail.
    bytes.back() ^= 1;
    // The old text has to go first, because AddText adds a child and does not replace one.
    value.children.clear();
    value.AddText(strings::Base64Encode(bytes));
  }
  Element no_method("xenc:EncryptedData");
  no_method.Set("xmlns:xenc", std::string(kXmlEncNs));
  // Has a method but no CipherData, so the search for the algorithm succeeds and the search for
  // the value fails.
  Element no_value("xenc:EncryptedData");
  no_value.Set("xmlns:xenc", std::string(kXmlEncNs));
  no_value.AddChild(Element("xenc:EncryptionMethod").Set("Algorithm", std::string(kAes128Cbc)));
  // The last byte gives the padding length. Zero is below the minimum of one, and 17 in the next
  // block is more than the 16 bytes of data there are.
  std::string zero_pad_block(16, 'z');
  zero_pad_block.back() = '\0';
  std::string big_pad_block(16, 'z');
  big_pad_block.back() = static_cast<char>(17);

  auto oaep = OAEP();
  auto sealed = oaep->Encrypt(Cert("rsa"), "data");
  ASSERT_TRUE(sealed.has_value());
  Element* encrypted_key = nullptr;
  for (auto& c : sealed->children) {
    if (c.kind == Node::Kind::kElement && c.element->tag == "KeyInfo") {
      // Points into `sealed`, which must stay alive and unchanged while the pointer is in use.
      encrypted_key = c.element->children.front().element.get();
    }
  }
  ASSERT_NE(encrypted_key, nullptr);
  Element sha256_enc = *sealed;
  // Walks by position from KeyInfo through EncryptedKey and its method to the algorithm of the
  // digest. It depends on the order in which Encrypt writes children and attributes, so a change
  // there has to be followed here.
  sha256_enc.children[1]
      .element->children[0]
      .element->children[0]
      .element->children[0]
      .element->attrs[0]
      .value = "http://www.w3.org/2001/04/xmlenc#sha256";

  struct Case {
    std::string name;
    Key key;
    Element element;
    std::string message;
  };
  // The sizes sit at the edges: 15 bytes are less than the 16-byte vector, 16 are a vector with no
  // data behind it, and 40 leave 24, one block and a half. For GCM, 27 is one less than the 12 of
  // the nonce plus the 16 of the tag.
  const Case cases[] = {
      {"unregistered", key, WithCipherValue("urn:nope", "x"),
       "algorithm is not implemented: urn:nope"},
      {"no method", key, no_method, "cannot find required element: EncryptionMethod"},
      {"no cipher value", key, no_value,
       "cannot find CipherData element containing a CipherValue element"},
      {"short key", Bytes(15), WithCipherValue(kAes128Cbc, Bytes(32)),
       "expected key to be 16 bytes"},
      {"rsa key for cbc", Priv("rsa"), WithCipherValue(kAes128Cbc, Bytes(32)),
       "expected key to be byte string"},
      {"short cbc", key, WithCipherValue(kAes128Cbc, Bytes(15)), "ciphertext too short"},
      {"one block", key, WithCipherValue(kAes128Cbc, Bytes(16)), "buffer is too short for padding"},
      {"not whole blocks", key, WithCipherValue(kAes128Cbc, Bytes(40)),
       "ciphertext is not a whole number of blocks"},
      {"zero padding", key, WithCipherValue(kAes128Cbc, RawCbc(key, zero_pad_block)),
       "padding must be at least one byte"},
      {"padding past the data", key, WithCipherValue(kAes128Cbc, RawCbc(key, big_pad_block)),
       "buffer is too short for padding"},
      {"flipped tag", key, flipped, "cipher: message authentication failed"},
      {"short gcm", key, WithCipherValue(kAes128Gcm, Bytes(27)),
       "ciphertext too short for the nonce and the tag"},
      {"digest in the encryption namespace", Priv("rsa"), sha256_enc,
       "algorithm is not implemented: http://www.w3.org/2001/04/xmlenc#sha256"},
      {"certificate of another key", Priv("other"), *sealed,
       "certificate does not match provided key"},
      {"bytes for rsa", key, *encrypted_key, "expected key to be RSA private key"},
  };
  for (const Case& c : cases) {
    auto r = Decrypt(c.key, Reparsed(c.element));
    ASSERT_FALSE(r.has_value()) << c.name;
    // The whole message must match, so a change of wording in the library has to be made here as
    // well.
    EXPECT_EQ(r.error().Text(), c.message) << c.name;
  }

  auto typed = Decrypt(key, WithCipherValue("urn:nope", "x"));
  // The error can also be found by type, which lets callers get the algorithm's name without
  // parsing the text.
  ASSERT_NE(typed.error().Find<AlgorithmNotImplemented>(), nullptr);
  EXPECT_EQ(typed.error().Find<AlgorithmNotImplemented>()->uri(), "urn:nope");

  // Here the key is a certificate but not an RSA one; the raw bytes below are no certificate at
  // all. Each has its own message.
  auto ec = oaep->Encrypt(Cert("ec"), "data");
  ASSERT_FALSE(ec.has_value());
  EXPECT_EQ(ec.error().Text(), "expected key to be x.509 certificate with an RSA public key");
  auto bytes_key = oaep->Encrypt(key, "data");
  ASSERT_FALSE(bytes_key.has_value());
  EXPECT_EQ(bytes_key.error().Text(), "expected key to be x.509 certificate");
  // Sixteen bytes suit AES-128 but not AES-256, and the length is checked when encrypting, not
  // just when decrypting.
  auto cbc_short = FindBlockCipher(kAes256Cbc)->Encrypt(key, "data");
  ASSERT_FALSE(cbc_short.has_value());
  EXPECT_EQ(cbc_short.error().Text(), "expected key to be 32 bytes");
}

TEST_F(XmlEncTest, SixteenThreadsAtOnce) {
  const PrivateKey priv = Priv("rsa");
  const Certificate cert = Cert("rsa");
  std::vector<std::thread> threads;
  // Atomic because all the threads count in it.
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t) {
    // `t` is copied since the loop changes it while the thread runs. The key and the certificate
    // are shared by reference and just read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string plain = Bytes(static_cast<size_t>(100 * t + i));
        // Even threads use OAEP and odd ones PKCS #1 v1.5, so both run at the same time.
        auto e = (t % 2 == 0 ? OAEP() : PKCS1v15())->Encrypt(cert, plain);
        // A failure in a thread just leaves the count short, and the total is checked once, after
        // the threads have ended.
        if (!e) continue;
        auto back = Decrypt(priv, *e);
        if (back && *back == plain) ++good;
      }
    });
  }
  // Joining comes before the count is read and before the shared key and certificate go out of
  // scope.
  for (auto& th : threads) th.join();
  // Sixteen threads with five rounds each.
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace tavix::saml::xmlenc
