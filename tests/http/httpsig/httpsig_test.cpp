/*
 * Tests HTTP message signatures from the bottom up: the text that is signed, the verifier's
 * verdict and error for each kind of defect, the middleware around a handler, and the reading of
 * RSA keys from a JWK set. Requests are built in memory, signed with one test key under the id
 * "k1" and checked against a fake clock, so created and expires are compared with a fixed time.
 * Several tests sign the text that SignatureBase itself produces, where a mistake in it would
 * cancel out; the golden cases pin that text literally.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "http/httpsig/jwks.h"
#include "http/httpsig/message.h"
#include "http/httpsig/middleware.h"
#include "http/httpsig/verifier.h"
#include "lib/strings/base64.h"
#include "support/fake_clock.h"
#include "support/test_signer.h"

namespace tavix::httpsig {
namespace TAVIX_TEST_UNIT {

using testing::SignRequest;
using testing::TestJwk;

const PublicKey& TestKey() { return testing::TestSigningKey(); }
// Returns the signature as base64, ready to stand between the colons of a Signature header. The
// default salt of 64 bytes equals the length of a SHA-512 digest.
std::string Sign(std::string_view base, int salt_len = 64) {
  return testing::SignBase(base, salt_len);
}

// This is 2024-01-02T03:04:05Z. The age and expiry cases are offsets from it, so it has to stay
// equal to the clock's start.
constexpr int64_t kNow = 1704164645;  // the fake clock's start

// The path is the routed form with "/api/v1"; the signed text carries it as
// "/api/idp/sso/identity_providers".
api::Request GetRequest() {
  api::Request req;
  req.method = "GET";
  req.path = "/api/v1/idp/sso/identity_providers";
  req.headers.Add("Host", "console.example:8443");
  req.headers.Add("Accept", "application/json");
  return req;
}

// The order matters: the signed text has one line for each component, in the order listed here.
constexpr std::string_view kCovered = R"(("@method" "@path" "@query" "@authority"))";

// params is either empty or starts with its own semicolon, since it is appended directly to the
// component list.
std::string Input(std::string_view params, std::string_view covered = kCovered) {
  return fmt::format("sig1={}{}", covered, params);
}

// Parses the single entry of `input` and returns the base the request gives.
std::string BaseOf(const api::Request& req, std::string_view input) {
  // Cuts off the label: for "sig1=(...);created=5" the parser gets "(...);created=5". A header
  // with several entries would not work here.
  std::optional<SignatureParams> p = ParseSignatureParams(input.substr(input.find('=') + 1));
  EXPECT_TRUE(p) << input;
  // EXPECT_TRUE records a failure but does not return, so p must be tested again before it is
  // dereferenced.
  if (!p) return {};
  Result<std::string> base = SignatureBase(MessageFromRequest(req), *p);
  // The streamed error is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(base) << base.error().Text();
  return base.value_or("");
}

class HttpSigTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();

  std::unique_ptr<Verifier> MakeVerifier() {
    return NewVerifier(VerifySettings{.clock = clock_}, {WithVerifyRsaPssSha512("k1", TestKey())});
  }
  // Builds a new verifier for each call, so no state carries over from one check to the next. The
  // result is "ok" or the error text, which lets the tables compare plain strings.
  std::string VerifyText(const api::Request& req) {
    Status st = MakeVerifier()->Verify(MessageFromRequest(req));
    return st ? "ok" : st.error().Text();
  }
};

TEST_F(HttpSigTest, SignatureBaseGoldenCases) {
  struct Case {
    const char* name;
    std::function<void(api::Request&)> edit;
    std::string input;
    std::string base;
  };
  const std::string params = R"(;created=1704164600;keyid="k1";alg="rsa-pss-sha512")";
  // The parameters line is written afresh rather than copied from the header. Its order is fixed,
  // so nonce, expires, keyid in the input become created, keyid, expires; the nonce is left out,
  // and a missing created still appears with a default. A signer must produce this same line.
  std::vector<Case> cases = {
      {"derived components; no query gives a lone question mark; the idp path is the public one",
       [](api::Request&) {}, Input(params),
       "\"@method\": GET\n\"@path\": /api/idp/sso/identity_providers\n\"@query\": ?\n"
       "\"@authority\": console.example:8443\n"
       "\"@signature-params\": (\"@method\" \"@path\" \"@query\" "
       "\"@authority\");created=1704164600;"
       "keyid=\"k1\";alg=\"rsa-pss-sha512\""},
      {"raw query, lower-case method upper-cased, decoded path",
       [](api::Request& r) {
         r.method = "get";
         r.path = "/scim/v2/Users/a%20b";
         r.query = "filter=userName%20eq%20%22x%22";
       },
       Input(";created=5"),
       "\"@method\": GET\n\"@path\": /scim/v2/Users/a b\n\"@query\": "
       "?filter=userName%20eq%20%22x%22\n"
       "\"@authority\": console.example:8443\n"
       "\"@signature-params\": (\"@method\" \"@path\" \"@query\" \"@authority\");created=5"},
      {"headers: names lower-cased, repeated fields joined, values trimmed, no nonce, default "
       "created",
       [](api::Request& r) {
         r.headers.Add("X-Multi", " one ");
         r.headers.Add("x-multi", "two");
         // A header that is present but empty still gets a line, ending in the blank after the
         // colon. An absent one is an error instead, as the failure table shows.
         r.headers.Add("X-Empty", "");
       },
       R"(sig1=("X-Multi" "x-empty");nonce="abc";expires=99;keyid="k1")",
       "\"x-multi\": one, two\n\"x-empty\": \n"
       "\"@signature-params\": (\"x-multi\" "
       "\"x-empty\");created=-62135596800;keyid=\"k1\";expires=99"},
      {"an uncovered content-length on GET reads 0 once the wrapper has set it",
       [](api::Request& r) { r.headers.Set("Content-Length", "0"); },
       R"(sig1=("content-length");created=1)",
       "\"content-length\": 0\n\"@signature-params\": (\"content-length\");created=1"},
      {"empty component list", [](api::Request&) {}, "sig1=()",
       "\"@signature-params\": ();created=-62135596800"},
  };
  for (const Case& c : cases) {
    api::Request req = GetRequest();
    c.edit(req);
    EXPECT_EQ(BaseOf(req, c.input), c.base) << c.name;
  }
}

TEST_F(HttpSigTest, AnySaltLengthVerifies) {
  // RSA_PSS_SALTLEN_MAX is OpenSSL's marker for the longest salt the key can hold, not a length.
  // The verifier is not told which salt was used, so it has to accept whatever length the
  // signature carries.
  for (int salt : {0, 32, RSA_PSS_SALTLEN_MAX}) {
    api::Request req = GetRequest();
    SignRequest(req, Input(fmt::format(";created={};keyid=\"k1\"", kNow)), salt);
    EXPECT_EQ(VerifyText(req), "ok") << "salt " << salt;
  }
}

TEST_F(HttpSigTest, GetWithoutContentLengthVerifiesThroughTheWrapper) {
  // The signer counts a GET without a body as "Content-Length: 0" and covers it, while the request
  // sent below has no such header. It verifies only because the middleware sets the header before
  // the signed text is rebuilt.
  api::Request signer_view = GetRequest();
  signer_view.headers.Set("Content-Length", "0");
  std::string input =
      Input(";keyid=\"k1\"", R"(("@method" "@path" "@query" "@authority" "content-length"))");
  std::string sig = Sign(BaseOf(signer_view, input));

  api::Request req = GetRequest();  // sent without Content-Length
  req.headers.Set("Signature-Input", input);
  req.headers.Set("Signature", "sig1=:" + sig + ":");
  bool ran = false;
  api::Handler h = NewVerifyMiddleware(
      VerifySettings{.clock = clock_},
      {WithVerifyRsaPssSha512("k1", TestKey())})([&ran](api::Request& r, api::ResponseWriter&) {
    // Stays false both when the handler is not reached and when it is reached without the header,
    // so one flag checks both.
    ran = r.headers.Last("Content-Length") != nullptr;
  });
  api::ResponseWriter w;
  h(req, w);
  EXPECT_TRUE(ran) << w.body();
}

TEST_F(HttpSigTest, FailureTable) {
  const std::string good = fmt::format(";created={};keyid=\"k1\";alg=\"rsa-pss-sha512\"", kNow);
  struct Case {
    const char* name;
    std::function<void(api::Request&)> edit;  // runs on a correctly signed request
    std::string want;
  };
  // Signing again after changing the input keeps a stale signature from being the reason for a
  // refusal. The input is captured by value because the returned function outlives this call.
  auto resign = [](std::string input) {
    return [input](api::Request& r) { SignRequest(r, input); };
  };
  auto set = [](std::string name, std::string value) {
    return [name, value](api::Request& r) { r.headers.Set(name, value); };
  };
  // The time cases sit just past their bounds: expires is one second before kNow, and created is
  // 901 s, 15 minutes and one second, to either side. Where a request has several defects, the
  // expected text also fixes which check reports first.
  std::vector<Case> cases = {
      {"no signature", [](api::Request& r) { r.headers.Del("Signature"); },
       "signature headers not found"},
      {"empty input", set("Signature-Input", ""), "signature headers not found"},
      {"tag parameter", resign(Input(good + ";tag=\"app\"")), "unable to parse signature headers"},
      {"unknown parameter", resign(Input(good + ";foo=1")), "unable to parse signature headers"},
      {"component parameter", resign(Input(good, R"(("@method";sf))")),
       "unable to parse signature headers"},
      {"quoted created", resign(Input(";created=\"5\";keyid=\"k1\"")),
       "unable to parse signature headers"},
      {"entry counts differ",
       [](api::Request& r) {
         r.headers.Set("Signature", *r.headers.Last("Signature") + ", sig2=:AAAA:");
       },
       "unable to parse signature headers"},
      {"no matching label",
       [](api::Request& r) {
         // substr(4) drops "sig1" and keeps "=:...:", so the value stays intact under a label that
         // Signature-Input does not have.
         std::string s = *r.headers.Last("Signature");
         r.headers.Set("Signature", "other" + s.substr(4));
       },
       "unable to parse signature headers"},
      {"empty value", set("Signature", "sig1=::"), "unable to parse signature headers"},
      {"bad base64", set("Signature", "sig1=:not*base64:"), "unable to parse signature headers"},
      {"unknown key id", resign(Input(";keyid=\"k2\"")), "unknown key id"},
      {"algorithm mismatch", resign(Input(";keyid=\"k1\";alg=\"ed25519\"")),
       "algorithm mismatch for key id"},
      {"expired", resign(Input(fmt::format(";keyid=\"k1\";expires={}", kNow - 1))),
       "signature expired"},
      {"created too old", resign(Input(fmt::format(";keyid=\"k1\";created={}", kNow - 901))),
       "signature too old"},
      {"created too new", resign(Input(fmt::format(";keyid=\"k1\";created={}", kNow + 901))),
       "signature created in the future"},
      {"required component not covered", resign(Input(good, R"(("@method" "@path" "@query"))")),
       "required component @authority not covered"},
      {"missing covered header",
       resign(Input(good, R"(("@method" "@path" "@query" "@authority" "X-Absent"))")),
       "'X-Absent' header not found"},
      {"derived name in another case is a header",
       [&](api::Request& r) {
         // Derived names match only in lower case, so "@Method" is looked up as a header. The
         // proper "@method" is listed too, to get past the check for required components. The old
         // signature can stay, since the missing header is reported before any signature is
         // checked.
         std::string input = Input(good, R"(("@Method" "@method" "@path" "@query" "@authority"))");
         r.headers.Set("Signature-Input", input);
       },
       "'@Method' header not found"},
      {"tampered request", [](api::Request& r) { r.query = "x=1"; }, "invalid signature"},
      {"signed with the nonce in the params line",
       [&](api::Request& r) {
         std::string input = Input(good + ";nonce=\"n1\"");
         // BaseOf leaves the nonce out, so appending it gives the text of a signer that copies its
         // parameters in full. The verifier rebuilds the line without it, and the two texts
         // differ.
         std::string base = BaseOf(r, input) + ";nonce=\"n1\"";
         r.headers.Set("Signature-Input", input);
         r.headers.Set("Signature", "sig1=:" + Sign(base) + ":");
       },
       "invalid signature"},
  };
  for (const Case& c : cases) {
    api::Request req = GetRequest();
    SignRequest(req, Input(good));
    // Proves that the request is good before the edit, so that the refusal can only come from the
    // edit.
    ASSERT_EQ(VerifyText(req), "ok");
    c.edit(req);
    EXPECT_EQ(VerifyText(req), c.want) << c.name;
  }
}

TEST_F(HttpSigTest, FirstEntryWithAKnownKeyIsChosen) {
  api::Request req = GetRequest();
  // Neither created nor alg is given: both are optional, and without alg the key id alone settles
  // the algorithm.
  std::string input = Input(";keyid=\"k1\"");
  std::string sig = Sign(BaseOf(req, input));
  req.headers.Set("Signature-Input", "other=(\"@method\");keyid=\"zz\", " + input);
  // The two headers list their entries in opposite order, so this passes only if they are paired
  // by label and not by position. The entry "other" names the unknown key "zz" and is passed over,
  // so its dummy value does no harm.
  req.headers.Set("Signature", "sig1=:" + sig + ":, other=:AAAA:");
  EXPECT_EQ(VerifyText(req), "ok");
  clock_->Advance(std::chrono::hours(24 * 365));  // no created: no age rule
  EXPECT_EQ(VerifyText(req), "ok");
}

TEST_F(HttpSigTest, WrapperAnswersAndDigest) {
  api::HandlerBuilder mw = NewVerifyMiddleware(VerifySettings{.clock = clock_},
                                               {WithVerifyRsaPssSha512("k1", TestKey())});
  std::string seen;
  int runs = 0;
  api::Handler h = mw([&](api::Request& r, api::ResponseWriter& w) {
    ++runs;
    // The middleware has to read the body to check a digest; reading it here shows that the
    // handler still gets all of it.
    seen = r.body.ReadAll().value_or("?");
    w.Write("ran");
  });
  // The escape sequence and the final newline would be lost or changed if the body were parsed and
  // written out again, so the later comparison demands the same bytes.
  const std::string body = "{\"a\":\"b\\u0000\"}\n";
  const std::string digest =
      "id-sha256=" + strings::Base64Encode([&] {
        unsigned char md[32];
        EVP_Digest(body.data(), body.size(), md, nullptr, EVP_sha256(), nullptr);
        return std::string(reinterpret_cast<char*>(md), 32);
      }());
  struct Case {
    std::optional<std::string> digest;
    bool tamper;
    int status;
    std::string answer;
  };
  // The signature does not cover Digest, so a wrong digest leaves it valid and the 400 comes from
  // the digest check alone. Without the header no digest is compared, and the request passes on
  // its signature.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false, 200, "ran"},
           {digest, false, 200, "ran"},
           {digest + "x", false, 400, "invalid required signature: Digest verify failed"},
           {"id-sha256=AAAA", false, 400, "invalid required signature: Digest verify failed"},
           {std::nullopt, true, 400, "invalid required signature: invalid signature"},
       }) {
    api::Request req = GetRequest();
    req.method = "POST";
    req.body = api::RequestBody(body);
    if (c.digest) req.headers.Set("Digest", *c.digest);
    SignRequest(req, Input(";keyid=\"k1\""));
    // Changed after signing, so the signed path and the received one differ.
    if (c.tamper) req.path += "x";
    api::ResponseWriter w;
    // All cases share one handler and one counter, so each is judged by the difference: one run
    // for a 200, none for a refusal.
    int before = runs;
    seen.clear();
    h(req, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.answer);
    EXPECT_EQ(runs - before, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(seen, body);
    } else {
      EXPECT_EQ(*w.headers().Last("Content-Type"), "text/plain");
    }
  }
}

TEST(JwkSetTest, ReadsRsaKeysAndRejectsBadSets) {
  // The EC entry lacks its coordinates and yet does not spoil the set: it can be found by id, and
  // only turning it into an RSA key fails.
  nlohmann::json set = {
      {"keys", {TestJwk("k1"), {{"kty", "EC"}, {"kid", "ec1"}, {"crv", "P-256"}}}}};
  Result<std::shared_ptr<const JwkSet>> parsed = ParseJwkSet(set.dump());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const JwkEntry* k1 = (*parsed)->Find("k1");
  ASSERT_NE(k1, nullptr);
  Result<PublicKey> key = RsaPublicKey(*k1);
  ASSERT_TRUE(key);
  // The smallest text that can be signed: no components, just the parameters line.
  std::string base = "\"@signature-params\": ();created=1";
  // VerifyRsaPssSha512 takes the raw signature bytes, while Sign returns base64.
  std::optional<std::string> sig = strings::Base64Decode(Sign(base));
  EXPECT_TRUE(VerifyRsaPssSha512(key->get(), base, *sig));
  EXPECT_FALSE(VerifyRsaPssSha512(key->get(), base + " ", *sig));

  const JwkEntry* ec = (*parsed)->Find("ec1");
  ASSERT_NE(ec, nullptr);
  EXPECT_FALSE(RsaPublicKey(*ec));
  EXPECT_EQ((*parsed)->Find("nope"), nullptr);

  // A modulus that cannot be decoded makes the whole set fail at parsing, not only when the key is
  // first used. The same goes for an entry without kty and for "keys" that is not an array.
  nlohmann::json bad_n = TestJwk("k1");
  bad_n["n"] = "not base64url!";
  for (const std::string& text :
       {std::string("not json"), std::string("{}"), std::string(R"({"keys":{}})"),
        std::string(R"({"keys":[{"kid":"x"}]})"), nlohmann::json({{"keys", {bad_n}}}).dump()}) {
    EXPECT_FALSE(ParseJwkSet(text)) << text;
  }
}

}  // namespace
}  // namespace tavix::httpsig
