// The request-signature check in the API handler, over the real API object,
// router and loopback server, with curl as the client and a signer of our own.
#include "http/cloud_sig.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <ctime>
#include <mutex>

#include "api/api.h"
#include "api/description/description.h"
#include "http/local_mode.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "lib/strings/base64.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/running_service.h"
#include "support/test_signer.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using tavix::testing::Curl;
using tavix::testing::HttpAnswer;

// kIdps and kSignOn go through the signature check, while kUnmarked is answered without a
// signature header. The served tests need both kinds to show that the check depends on the
// operation.
constexpr std::string_view kIdps = "/api/v1/idp/sso/identity_providers";
constexpr std::string_view kSignOn = "/api/v1/idp/sso/saml";
constexpr std::string_view kUnmarked = "/api/v1/idp/identity_provider";

// The doubled braces are fmt's escape for literal ones. `msg` goes in as it stands, without JSON
// escaping, so a message holding a quote would not give valid JSON here.
std::string Envelope(std::string_view msg) {
  return fmt::format(R"({{"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"{}"}})", msg);
}

// The Base64 is taken over the 32 raw hash bytes, not over their hex form, which gives 44
// characters after the prefix. The explicit length matters because a hash may contain zero bytes.
std::string DigestOf(std::string_view body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  return "id-sha256=" +
         strings::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

TEST(ExtractKeyID, Cases) {
  struct Case {
    std::string input;
    std::string want;  // the key id, or the failure
  };
  // Third row traced: the first `keyid=` stands inside the quoted component name, the quote after
  // it is skipped, and the text up to the next quote is `);keyid=`. In the fifth row the skipped
  // character is the `x`, which leaves `k3`.
  const Case cases[] = {
      {R"(sig1=("@method");created=1;keyid="k-1";alg="rsa-pss-sha512")", "k-1"},
      {R"(sig1=();keyid="")", ""},
      // The first occurrence counts, wherever it stands.
      {R"(sig1=("x-keyid=");keyid="k2")", ");keyid="},
      {R"(a=();keyid="k1", b=();keyid="k2")", "k1"},
      // The character after "keyid=" is skipped without a look.
      {R"(sig1=();keyid=xk3")", "k3"},
      {R"(sig1=("@method"))", "signature input not found keyid"},
      {R"(sig1=();keyid=)", "keyid format error"},
      {R"(sig1=();keyid=")", "keyid format error"},
      {R"(sig1=();keyid="k1)", "keyid format error"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ExtractKeyID(c.input);
    // A key id and a failure text are compared through the same string, so the second row's empty
    // `want` means an empty key id was accepted, not that a failure had no text.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.input;
  }
}

TEST(RequestSigKeys, LoadReplacesWholeOrKeeps) {
  RequestSigKeys keys;
  EXPECT_EQ(keys.Current(), nullptr);
  nlohmann::json set = {{"keys", {testing::TestJwk("k1")}}};
  ASSERT_TRUE(keys.Load(set.dump()));
  // Holding the set here lets the test tell a kept set from a rebuilt one, and look into the old
  // set after a later load.
  auto first = keys.Current();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->Find("k1"), nullptr);

  Status bad = keys.Load("{not json");
  ASSERT_FALSE(bad);
  // Only the start of the text is compared, which leaves the wording of the parse error itself
  // open.
  EXPECT_EQ(bad.error().Text().rfind("parsing JWKS: ", 0), 0u) << bad.error().Text();
  // This compares pointers: after the failed load the very same set must still be served, not an
  // equal copy.
  EXPECT_EQ(keys.Current(), first);

  ASSERT_TRUE(keys.Load(nlohmann::json({{"keys", {testing::TestJwk("k2")}}}).dump()));
  // k1 is gone because a load does not merge: the second document names only k2.
  EXPECT_EQ(keys.Current()->Find("k1"), nullptr);
  EXPECT_NE(keys.Current()->Find("k2"), nullptr);
  // The set read before the load is unchanged.
  EXPECT_NE(first->Find("k1"), nullptr);
}

TEST(GetRequestSigPubKey, Failures) {
  RequestSigKeys keys;
  // An EC key does not make the load fail. It is refused only when a request names it, so one such
  // key leaves the RSA keys beside it usable.
  nlohmann::json ec = {{"kty", "EC"}, {"kid", "ec1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
  ASSERT_TRUE(keys.Load(nlohmann::json({{"keys", {testing::TestJwk("k1"), ec}}}).dump()));
  struct Case {
    std::string input;
    std::string want;
  };
  // The rows follow the order of the lookup: reading the key id out of the input, finding it in
  // the set, then converting the key to RSA. Each failure keeps its own text, since the served
  // tests see that text in the answer.
  const Case cases[] = {
      {R"(sig1=();keyid="k1")", "k1"},
      {R"(sig1=())", "extract keyid failed: signature input not found keyid"},
      {R"(sig1=();keyid="k9")", "key not found"},
      {R"(sig1=();keyid="ec1")", "failed to convert key to RSA public key: key type EC is not RSA"},
  };
  for (const Case& c : cases) {
    Result<RequestSigKey> got = GetRequestSigPubKey(keys, c.input);
    EXPECT_EQ(got ? got->key_id : got.error().Text(), c.want) << c.input;
    if (got) EXPECT_NE(got->key, nullptr);
  }
}

// What reached an operation.
struct Reached {
  // The recording handler writes these fields while the server handles a request and the test body
  // reads them, so both sides take the lock.
  std::mutex mu;
  int count = 0;
  std::string body;
};

// SetUp prepares the settings and a key set holding k1, but starts no server. A test calls Start
// itself, after its changes to `cfg_` or `keys_`. Start hands the `keys_` pointer to the check, so
// pointing `keys_` at a new object later would not reach the server, while loading into the same
// object does.
class CloudSigServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cfg_->Set("vqs.enable", "true"));
    keys_ = std::make_shared<RequestSigKeys>();
    ASSERT_TRUE(keys_->Load(nlohmann::json({{"keys", {testing::TestJwk("k1")}}}).dump()));
  }
  void TearDown() override {
    // `server_` is still null when a test stops before Start has built it.
    if (server_) ASSERT_TRUE(server_->Shutdown(Context::Background()));
  }

  void Start(bool is_local = false) {
    auto description = api::LoadDescription();
    ASSERT_TRUE(description) << description.error().Text();
    api_ = api::NewTavixDirectoryAPI(std::move(*description));
    // The middleware drops the handler it is given and answers in its place, so a request that
    // passes the check needs no directory service behind it. The count and the body kept here are
    // the proof of what got through.
    auto record = [this](api::Handler) -> api::Handler {
      return [this](api::Request& r, api::ResponseWriter& w) {
        auto body = r.body.ReadAll();
        std::lock_guard lock(reached_.mu);
        ++reached_.count;
        reached_.body = body.value_or("<unreadable>");
        w.WriteHeader(200);
        w.Write("reached");
      };
    };
    api_->AddMiddlewareFor("GET", kIdps, record);
    api_->AddMiddlewareFor("POST", kSignOn, record);
    api_->AddMiddlewareFor("GET", kUnmarked, record);
    CloudSigSettings s;
    s.keys = keys_;
    s.env = env::NewEnvManager(cfg_, logger_);
    s.is_local = is_local;
    s.logger = logger_;
    // The panic handler is the outermost layer, so it encloses both the signature check and the
    // operation.
    server_ = NewServer(WithPanicHandler(api_->Serve(CloudSigVerify(std::move(s))), logger_), {},
                        logger_);
    ASSERT_TRUE(server_->Run(Context::Background()));
  }

  // The port is known only once the server runs, so Start must come before this, and before Url
  // and Signed, which build on it. The port is part of the signed authority and must match the
  // Host header curl sends.
  std::string Authority() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string Url(std::string_view path_and_query) const {
    return "http://" + Authority() + std::string(path_and_query);
  }

  // The curl arguments of a request signed for `path` and `query` as the
  // front proxy passes it on.
  std::vector<std::string> Signed(std::string method, std::string_view path, std::string query,
                                  std::string key_id = "k1",
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    api::Request req;
    req.method = method;
    req.path = std::string(path);
    req.query = std::move(query);
    req.headers.Add("Host", Authority());
    std::string covered = R"("@method" "@path" "@query" "@authority")";
    std::vector<std::string> args = {"-X", method};
    // An extra header has to go to three places: the request being signed, the covered list and
    // the curl arguments. With Content-Type and Digest the list ends in `"@authority"
    // "Content-Type" "Digest"`. A header covered but not sent could not be verified.
    for (auto& [name, value] : headers) {
      req.headers.Add(name, value);
      covered += " \"" + name + "\"";
      args.insert(args.end(), {"-H", name + ": " + value});
    }
    // SignRequest leaves both signature headers on `req`, from where they are copied to curl. Host
    // is not copied, as curl makes its own from the URL.
    testing::SignRequest(
        req, fmt::format("sig1=({});created={};keyid=\"{}\";alg=\"rsa-pss-sha512\"", covered,
                         std::time(nullptr), key_id));
    args.insert(args.end(), {"-H", "Signature-Input: " + *req.headers.Last("Signature-Input"), "-H",
                             "Signature: " + *req.headers.Last("Signature")});
    return args;
  }

  int ReachedCount() {
    std::lock_guard lock(reached_.mu);
    return reached_.count;
  }

  std::shared_ptr<testing::FakeLocalConfigs> cfg_ = std::make_shared<testing::FakeLocalConfigs>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<RequestSigKeys> keys_;
  std::unique_ptr<api::TavixDirectoryAPI> api_;
  std::unique_ptr<Server> server_;
  Reached reached_;
};

TEST_F(CloudSigServedTest, SignedRequestReachesTheOperationAndFailuresStopIt) {
  Start();
  std::string q = "page=1";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string url;
    int status;
    std::string content_type;
    std::string body;
  };
  // Refusals come in two shapes. A missing input or a key that cannot be found gives status 200
  // with the JSON envelope, while a signature that does not verify gives 400 in plain text. The
  // tampered row signs `page=1` and sends `page=2`.
  const std::vector<Case> cases = {
      {"signed", Signed("GET", kIdps, q), Url(std::string(kIdps) + "?" + q), 200, "", "reached"},
      {"tampered query", Signed("GET", kIdps, q), Url(std::string(kIdps) + "?page=2"), 400,
       "text/plain", "invalid required signature: invalid signature"},
      {"unknown kid", Signed("GET", kIdps, q, "k9"), Url(std::string(kIdps) + "?" + q), 200,
       "application/json", Envelope("key not found")},
      {"no signature input",
       {},
       Url(kIdps),
       200,
       "application/json",
       Envelope("missing signature input")},
      {"input without keyid",
       {"-H", "Signature-Input: sig1=()"},
       Url(kIdps),
       200,
       "application/json",
       Envelope("extract keyid failed: signature input not found keyid")},
      {"unmarked operation", {}, Url(kUnmarked), 200, "", "reached"},
  };
  int want_reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Curl(c.url, c.args);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (!c.content_type.empty()) EXPECT_EQ(a.headers["content-type"], c.content_type);
    // The count is compared after each case, so a refused request that still reached the operation
    // shows at once. It goes to 1 with the first row, stays there for the four refusals and ends
    // at 2.
    if (c.body == "reached") ++want_reached;
    EXPECT_EQ(ReachedCount(), want_reached);
  }
  // The signed request's debug lines, the caller's credentials left out.
  HttpAnswer a = Curl(Url(std::string(kIdps) + "?" + q), [&] {
    // The cookie is added after signing and is not in the covered list, so the signature still
    // holds and the request is logged as an accepted one.
    auto args = Signed("GET", kIdps, q);
    args.insert(args.end(), {"-H", "Cookie: session=secret-cookie"});
    return args;
  }());
  EXPECT_EQ(a.status, 200);
  std::string lines;
  for (const auto& l : logger_->Lines()) lines += l + "\n";
  EXPECT_NE(lines.find("signatureInput: sig1=("), std::string::npos) << lines;
  EXPECT_NE(lines.find("keyID: k1"), std::string::npos) << lines;
  EXPECT_NE(lines.find("headers: {"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("secret-cookie"), std::string::npos) << lines;
}

TEST_F(CloudSigServedTest, DigestHandsTheSameBodyOnOrStopsTheRequest) {
  Start();
  // Bytes a form reader would be tempted to change.
  const std::string body = "SAMLResponse=PHNhbWw%2B+a%20b&RelayState=%E2%9C%93\r\n\x01";
  // The signature covers the Digest header, not the body itself. Both posts are therefore validly
  // signed, and the second fails only when the body is hashed and compared with its digest.
  auto post = [&](std::string digest) {
    auto args = Signed("POST", kSignOn, "", "k1",
                       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Digest", digest}});
    args.insert(args.end(), {"--data-binary", body});
    return Curl(Url(kSignOn), args);
  };
  HttpAnswer ok = post(DigestOf(body));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "reached");
  {
    std::lock_guard lock(reached_.mu);
    EXPECT_EQ(reached_.body, body);
  }
  HttpAnswer bad = post(DigestOf(body + "x"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.headers["content-type"], "text/plain");
  EXPECT_EQ(bad.body, "invalid required signature: Digest verify failed");
  EXPECT_EQ(ReachedCount(), 1);
}

TEST_F(CloudSigServedTest, WithoutKeysTheCloudSideRefusesAndTheLocalSidePasses) {
  // The fresh set has had no load, so its current set is null. It must replace the fixture's
  // before Start passes the pointer on.
  keys_ = std::make_shared<RequestSigKeys>();
  Start();
  HttpAnswer cloud = Curl(Url(kIdps));
  EXPECT_EQ(cloud.status, 200);
  EXPECT_EQ(cloud.body, Envelope("request signature keys not loaded"));

  // A read failure of the environment counts as cloud-side.
  cfg_->fail = true;
  EXPECT_EQ(Curl(Url(kIdps)).body, Envelope("request signature keys not loaded"));
  EXPECT_EQ(ReachedCount(), 0);
}

TEST_F(CloudSigServedTest, LocalEnvironmentWithoutKeysPasses) {
  keys_ = std::make_shared<RequestSigKeys>();
  ASSERT_TRUE(cfg_->Set("vqs.enable", "false"));
  Start();
  EXPECT_EQ(Curl(Url(kIdps)).body, "reached");
  // Once keys are loaded the check runs there too.
  ASSERT_TRUE(keys_->Load(nlohmann::json({{"keys", {testing::TestJwk("k1")}}}).dump()));
  EXPECT_EQ(Curl(Url(kIdps)).body, Envelope("missing signature input"));
  EXPECT_EQ(Curl(Url(kIdps), Signed("GET", kIdps, "")).body, "reached");
  // The two are the first unsigned request, made before the load, and the signed one at the end.
  // The unsigned request in between was refused.
  EXPECT_EQ(ReachedCount(), 2);
}

TEST_F(CloudSigServedTest, LocalConsoleSkipsTheCheck) {
  // Keys are loaded and `vqs.enable` is true here, so the unsigned request would be refused
  // without the flag.
  Start(/*is_local=*/true);
  EXPECT_EQ(Curl(Url(kIdps)).body, "reached");
}

TEST(IsLocalConsole, OnlyExactlyTrueOnATestConsole) {
  struct Case {
    const char* value;  // null: unset
    bool test_enable;
    bool want;
  };
  const Case cases[] = {
      {"true", true, true}, {"true", false, false}, {"TRUE", true, false},
      {"1", true, false},   {nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "<unset>") + (c.test_enable ? " test" : ""));
    if (c.value) {
      setenv("IS_LOCAL", c.value, 1);
    } else {
      unsetenv("IS_LOCAL");
    }
    // Fresh properties for each row keep `test.enable` from carrying over into the next one.
    props::AppPropsImpl props;
    if (c.test_enable) props.Set("test.enable", "true");
    EXPECT_EQ(IsLocalConsole(props), c.want);
  }
  // The variable belongs to the whole process, so it is cleared for tests that run later.
  unsetenv("IS_LOCAL");
}

}  // namespace
}  // namespace tavix::http
