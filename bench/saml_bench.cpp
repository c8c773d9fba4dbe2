// Checking a signed SAML response: ParseIdentity (metadata read, certificate
// decoded, base64, hardened parse, ID checks, signature verification, the
// assertion checks and the identity) against a bare libxml2 parse plus one
// xmlSecDSigCtxVerify with a key made once, on the same document and key.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdlib>
#include <memory>

#include "idp/saml/response_parser.h"
#include "lib/cert/cert.h"
#include "lib/saml/dsig.h"
#include "support/fake_clock.h"
#include "support/saml_documents.h"

namespace tavix::idp::saml {
namespace {

// One signed response in the forms the two benchmarks need: `xml` for the bare verification,
// `posted` and `metadata` for `ParseIdentity`. `clock` must stay declared before `store`, whose
// initialiser uses it; `store` is mutable because the fixture is handed out as const.
struct Fixture {
  std::string xml, posted, metadata;
  cert::Certificate cert;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  mutable ReplayStore store{clock};
  log::LoggerPtr logger = log::CreateDebugLogger("bench");
};

const Fixture& TheFixture() {
  // Built once even when 8 threads arrive together, and never freed, so references stay valid
  // until exit. It also initialises xmlsec, which `BM_BareVerify` relies on when it calls the
  // library directly.
  static const Fixture* f = [] {
    auto* out = new Fixture;
    testing::SamlSigner signer;
    testing::SamlResponseSpec spec;
    spec.assertions[0].attributes = {{"givenName", {"John"}}, {"sn", {"Smith"}}};
    out->xml = signer.Sign(spec);
    out->posted = testing::SamlPosted(out->xml);
    out->metadata = signer.Metadata();
    out->cert = *cert::ParseCert(signer.CertPem("idp"));
    if (!::tavix::saml::InitXmlSec()) std::abort();
    return out;
  }();
  return *f;
}

void BM_ParseIdentity(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    ResponseParser p = NewResponseParser(f.posted, f.logger, f.store, f.clock);
    p.SetAcsURL(testing::kSamlAcs);
    p.SetSpEntityID(testing::kSamlSpEntity);
    auto identity = p.ParseIdentity(f.metadata);
    if (!identity) {
      state.SkipWithError(identity.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(identity);
  }
}

// `X509_get_pubkey` returns a reference of its own, which the adopt call hands over to the key
// data. The caller owns the returned key and frees it with `xmlSecKeyDestroy`.
xmlSecKeyPtr MakeKey(X509* cert) {
  xmlSecKeyPtr key = xmlSecKeyCreate();
  xmlSecKeySetValue(key, xmlSecOpenSSLEvpKeyAdopt(X509_get_pubkey(cert)));
  return key;
}

void BM_BareVerify(benchmark::State& state) {
  const Fixture& f = TheFixture();
  xmlSecKeyPtr key = MakeKey(f.cert.get());
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(f.xml.data(), static_cast<int>(f.xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    xmlNodePtr assertion = xmlSecFindNode(xmlDocGetRootElement(doc), BAD_CAST "Assertion",
                                          BAD_CAST "urn:oasis:names:tc:SAML:2.0:assertion");
    // Without a DTD, libxml2 does not know that "ID" is an identifier. It is registered by hand so
    // that the signature's reference to the assertion can be resolved.
    xmlAttrPtr id = xmlHasProp(assertion, BAD_CAST "ID");
    xmlChar* value = xmlNodeListGetString(doc, id->children, 1);
    xmlAddID(nullptr, doc, value, id);
    xmlFree(value);
    xmlNodePtr signature = xmlSecFindNode(assertion, xmlSecNodeSignature, xmlSecDSigNs);
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
    // The context destroys its `signKey` along with itself, so it gets a duplicate and `key`
    // survives for the next round.
    ctx->signKey = xmlSecKeyDuplicate(key);
    // Both tests are needed: a negative result means that processing failed, while a signature
    // that does not match can return 0 and shows only in `status`.
    if (xmlSecDSigCtxVerify(ctx, signature) < 0 || ctx->status != xmlSecDSigStatusSucceeded) {
      state.SkipWithError("verification failed");
    }
    xmlSecDSigCtxDestroy(ctx);
    xmlFreeDoc(doc);
  }
  xmlSecKeyDestroy(key);
}

BENCHMARK(BM_ParseIdentity)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareVerify)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tavix::idp::saml

BENCHMARK_MAIN();
