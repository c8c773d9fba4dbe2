// One signed request through the request-signature check (key look-up, a
// verifier built for the request, headers parsed, base built, RSASSA-PSS
// SHA-512 verified), against a bare EVP_DigestVerify of the same base with the
// same key, in the same run. 2048-bit RSA key, one thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "api/api.h"
#include "http/cloud_sig.h"
#include "http/httpsig/message.h"
#include "lib/strings/base64.h"
#include "support/test_signer.h"

namespace tavix::http {
namespace {

struct Fixture {
  api::Route route;
  std::shared_ptr<api::MatchedRoute> matched = std::make_shared<api::MatchedRoute>();
  api::Request request;
  std::string base;
  std::string signature;   // raw bytes
  httpsig::PublicKey key;  // the key the check uses, from the key set
  api::Handler check;
};

Fixture& Shared() {
  static Fixture f = [] {
    Fixture f;
    f.route.op = api::FindOperation("getIdps");
    if (!f.route.op) throw std::runtime_error("no getIdps");
    f.matched->route = &f.route;
    api::Request& r = f.request;
    r.method = "GET";
    r.path = "/api/v1/idp/sso/identity_providers";
    r.query = "page=1&size=20";
    r.headers.Add("Host", "console.example:8443");
    r.headers.Add("Accept", "application/json");
    r.headers.Add("User-Agent", "cloud-caller/1.0");
    r.route = f.matched;
    testing::SignRequest(r, "sig1=(\"@method\" \"@path\" \"@query\" \"@authority\");created=" +
                                std::to_string(std::time(nullptr)) +
                                ";keyid=\"k1\";alg=\"rsa-pss-sha512\"");
    auto params = httpsig::ParseSignatureParams(
        std::string_view(*r.headers.Last("Signature-Input")).substr(5));
    f.base = httpsig::SignatureBase(httpsig::MessageFromRequest(r), *params).value();
    std::string sig = *r.headers.Last("Signature");
    f.signature = *strings::Base64Decode(sig.substr(6, sig.size() - 7));

    auto keys = std::make_shared<RequestSigKeys>();
    if (!keys->Load(nlohmann::json({{"keys", {testing::TestJwk("k1")}}}).dump())) {
      throw std::runtime_error("key set");
    }
    f.key = keys->Current()->Find("k1")->rsa;
    CloudSigSettings s;
    s.keys = keys;
    s.logger = log::CreateLogger("bench", log::Level::kInfo);
    f.check = CloudSigVerify(std::move(s))(
        [](api::Request&, api::ResponseWriter& w) { w.WriteHeader(200); });
    return f;
  }();
  return f;
}

void BM_SignedRequestCheck(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // The check adds "Content-Length: 0" on the first pass only; nothing else
    // in the request changes.
    api::ResponseWriter w;
    f.check(f.request, w);
    if (w.status() != 200) state.SkipWithError("not verified");
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_SignedRequestCheck)->Unit(benchmark::kMicrosecond);

// The baseline: the signature check alone, as OpenSSL does it.
void BM_Baseline_EvpDigestVerify(benchmark::State& state) {
  Fixture& f = Shared();
  EVP_PKEY* key = f.key.get();
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(f.signature.data()),
                              f.signature.size(),
                              reinterpret_cast<const unsigned char*>(f.base.data()), f.base.size());
    if (ok != 1) state.SkipWithError("not verified");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Baseline_EvpDigestVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavix::http

BENCHMARK_MAIN();
