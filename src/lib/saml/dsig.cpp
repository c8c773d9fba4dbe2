/*
 * Checks an enveloped XML signature against a list of certificates. The form of the signature is
 * read from the tree first, then xmlsec1 verifies it with one key at a time in a context limited
 * to the same algorithms. What xmlsec1 says it processed is compared with the expected ID again
 * before its verdict counts. Library set-up runs once per process, while the last error text is
 * kept per thread.
 */
#include "lib/saml/dsig.h"

#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/io.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <array>
#include <mutex>
#include <string>

#include "lib/saml/metadata.h"
#include "lib/saml/xml_decode.h"

namespace tavix::saml {
namespace {

// The last error xmlsec1 reported on this thread, for the failure text.
thread_local std::string last_xmlsec_error;

// Joins the parts that are present: func "f", no subject and msg "m" give "f: m". The bare reason
// number is used only when all three are missing. Each report overwrites the one before.
void RecordXmlSecError(const char*, int, const char* func, const char*, const char* subject,
                       int reason, const char* msg) {
  std::string text;
  for (const char* part : {func, subject, msg}) {
    if (part == nullptr || *part == '\0') continue;
    if (!text.empty()) text += ": ";
    text += part;
  }
  if (text.empty()) text = "reason " + std::to_string(reason);
  last_xmlsec_error = std::move(text);
}

tavix::Status InitOnce() {
  if (xmlSecInit() < 0) return Fail("xmlsec initialisation failed");
  // The check answers 1 only for a compatible library; 0 and negative values both mean failure.
  if (xmlSecCheckVersion() != 1) return Fail("xmlsec library version is not compatible");
  if (xmlSecCryptoAppInit(nullptr) < 0) return Fail("xmlsec crypto application set-up failed");
  if (xmlSecCryptoInit() < 0) return Fail("xmlsec crypto initialisation failed");
  // No reference may be fetched from outside the document.
  xmlSecIOCleanupCallbacks();
  // Installed last, so failures of the steps above do not reach the recorder; they have their own
  // texts.
  xmlSecErrorsSetCallback(RecordXmlSecError);
  return Ok();
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

// Compares the namespace and not the prefix, so "ds:Reference" and an unprefixed Reference in the
// signature namespace are the same.
bool IsDsig(const xmlNode* n, std::string_view name) {
  return xmldec::LocalName(n) == name && xmldec::NamespaceOf(n) == kDsigNs;
}

std::vector<const xmlNode*> DsigChildren(const xmlNode* n, std::string_view name) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c : xmldec::Children(n)) {
    if (IsDsig(c, name)) out.push_back(c);
  }
  return out;
}

// Looks at direct children only. A duplicate is refused instead of taking the first, so the
// element checked here cannot differ from the one xmlsec1 uses.
Result<const xmlNode*> OnlyChild(const xmlNode* n, std::string_view name) {
  auto found = DsigChildren(n, name);
  if (found.size() != 1) {
    return Failf("signature must hold exactly one {} in {}, found {}", name, xmldec::LocalName(n),
                 found.size());
  }
  return found.front();
}

// The algorithms and the reference, read before xmlsec1 sees the signature,
// so that every refusal names what was refused.
tavix::Status CheckSignatureForm(const xmlNode* signature, std::string_view id) {
  auto signed_info = OnlyChild(signature, "SignedInfo");
  if (!signed_info) return Fail(signed_info.error());
  auto c14n = OnlyChild(*signed_info, "CanonicalizationMethod");
  if (!c14n) return Fail(c14n.error());
  std::string alg = xmldec::AttrOr(*c14n, "Algorithm");
  if (!OneOf(alg, {kExcC14n, kExcC14nWithComments})) {
    return Failf("canonicalization method {:?} is not accepted", alg);
  }
  auto method = OnlyChild(*signed_info, "SignatureMethod");
  if (!method) return Fail(method.error());
  alg = xmldec::AttrOr(*method, "Algorithm");
  if (!OneOf(alg, {kRsaSha256, kRsaSha384, kRsaSha512})) {
    return Failf("signature method {:?} is not accepted", alg);
  }
  auto reference = OnlyChild(*signed_info, "Reference");
  if (!reference) return Fail(reference.error());
  std::optional<std::string> uri = xmldec::FindAttr(*reference, "URI");
  // For id "_a1" only "#_a1" passes. A missing URI and an empty one, which would mean the whole
  // document, are both refused.
  if (!uri || *uri != "#" + std::string(id)) {
    return Failf("signature reference {:?} does not name the signed element {:?}", uri.value_or(""),
                 std::string(id));
  }
  // Transforms may be absent; when present, every entry must be on the list, since a transform
  // changes which bytes are digested.
  for (const xmlNode* transforms : DsigChildren(*reference, "Transforms")) {
    for (const xmlNode* t : DsigChildren(transforms, "Transform")) {
      alg = xmldec::AttrOr(t, "Algorithm");
      if (!OneOf(alg, {kEnvelopedSignature, kExcC14n, kExcC14nWithComments})) {
        return Failf("transform {:?} is not accepted", alg);
      }
    }
  }
  auto digest = OnlyChild(*reference, "DigestMethod");
  if (!digest) return Fail(digest.error());
  alg = xmldec::AttrOr(*digest, "Algorithm");
  if (!OneOf(alg, {kSha256, kSha384, kSha512})) {
    return Failf("digest method {:?} is not accepted", alg);
  }
  return Ok();
}

// Destroying the context also destroys the signKey set on it, so VerifyWithKey frees no key
// itself.
struct DSigCtxFree {
  void operator()(xmlSecDSigCtx* ctx) const { xmlSecDSigCtxDestroy(ctx); }
};
using DSigCtx = std::unique_ptr<xmlSecDSigCtx, DSigCtxFree>;

// A key holding the certificate's public key, or null.
xmlSecKeyPtr KeyOf(X509* cert) {
  // This is a new reference that must be released. Ownership moves to data once the adopt call
  // succeeds, and to key once the value is set, so each failure path frees only what has not been
  // handed on.
  EVP_PKEY* pkey = X509_get_pubkey(cert);
  if (pkey == nullptr) return nullptr;
  xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(pkey);
  if (data == nullptr) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  xmlSecKeyPtr key = xmlSecKeyCreate();
  if (key == nullptr || xmlSecKeySetValue(key, data) < 0) {
    xmlSecKeyDataDestroy(data);
    if (key != nullptr) xmlSecKeyDestroy(key);
    return nullptr;
  }
  return key;
}

// A context that accepts only the algorithms above and same-document
// references; the caller sets the key.
Result<DSigCtx> NewContext() {
  DSigCtx ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return Fail("signature context could not be created");
  // Manifest references are left unprocessed, and the pre-digest data of the SignedInfo references
  // is kept in the context.
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS | XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // A new context allows every transform; enabling the first one starts a list, and from then on
  // only listed ones are accepted. A failure here must therefore end the set-up, not be skipped.
  const std::array<xmlSecTransformId, 5> signature_transforms = {
      xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId, xmlSecTransformRsaSha256Id,
      xmlSecTransformRsaSha384Id, xmlSecTransformRsaSha512Id};
  for (xmlSecTransformId t : signature_transforms) {
    if (xmlSecDSigCtxEnableSignatureTransform(ctx.get(), t) < 0) {
      return Fail("signature context could not be restricted");
    }
  }
  // Digests belong to this list because xmlsec1 runs the digest as the last transform of a
  // reference.
  const std::array<xmlSecTransformId, 6> reference_transforms = {
      xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
      xmlSecTransformSha256Id,    xmlSecTransformSha384Id,   xmlSecTransformSha512Id};
  for (xmlSecTransformId t : reference_transforms) {
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), t) < 0) {
      return Fail("signature context could not be restricted");
    }
  }
  return ctx;
}

// Results of a verification that ran to its end; a signature that could not be processed is an
// error of the Result instead.
enum class Outcome { kVerified, kDigestMismatch, kBadValue };

// Builds a fresh context for each key, as a context carries the key, status and references of one
// verification.
Result<Outcome> VerifyWithKey(xmlNode* signature, std::string_view id, X509* cert) {
  auto ctx = NewContext();
  if (!ctx) return Fail(ctx.error());
  (*ctx)->signKey = KeyOf(cert);
  if ((*ctx)->signKey == nullptr) return Fail("trusted certificate holds no usable public key");
  // The text is per thread and outlives a call, so an old message would otherwise be reported for
  // a new failure.
  last_xmlsec_error.clear();
  // A negative return means processing broke off. A signature that merely does not match returns
  // normally and shows in the status fields read below.
  if (xmlSecDSigCtxVerify(ctx->get(), signature) < 0) {
    return Failf("signature could not be processed: {}",
                 last_xmlsec_error.empty() ? "unknown error" : last_xmlsec_error);
  }
  // These are the references xmlsec1 really processed, so this confirms that the digest it checked
  // belongs to the expected element.
  xmlSecPtrListPtr refs = &(*ctx)->signedInfoReferences;
  if (xmlSecPtrListGetSize(refs) != 1) return Fail("signature must hold exactly one reference");
  auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(refs, 0));
  std::string_view ref_uri =
      ref != nullptr && ref->uri != nullptr ? reinterpret_cast<const char*>(ref->uri) : "";
  if (ref_uri != "#" + std::string(id)) {
    return Fail("signature reference does not name the signed element");
  }
  // A failed reference leaves the whole context unsuccessful too, so it is tested first; otherwise
  // a digest mismatch would be reported as kBadValue.
  if (ref->status != xmlSecDSigStatusSucceeded) return Outcome::kDigestMismatch;
  if ((*ctx)->status != xmlSecDSigStatusSucceeded) return Outcome::kBadValue;
  return Outcome::kVerified;
}

}  // namespace

tavix::Status InitXmlSec() {
  // The outcome is written only inside call_once, which makes concurrent callers wait, so it can
  // be read without a lock. A failed set-up is remembered and not tried again.
  static std::once_flag once;
  static tavix::Status outcome;
  std::call_once(once, [] { outcome = InitOnce(); });
  return outcome;
}

tavix::Status VerifyEnvelopedSignature(const xmlNode* signed_element, std::string_view id,
                                       xmlNode* signature,
                                       const std::vector<cert::Certificate>& keys) {
  if (auto s = InitXmlSec(); !s) return s;
  // Compares node pointers: the signature must be a direct child of this very element, not of an
  // equal one or of a descendant.
  if (signature->parent != signed_element) {
    return Fail("signature is not a child of the signed element");
  }
  // An empty id would make a bare "#" the expected reference.
  if (id.empty()) return Fail("signed element has no ID");
  // Runs before the keys are looked at, so a refused algorithm is named even when the key list is
  // empty.
  if (auto s = CheckSignatureForm(signature, id); !s) return s;
  if (keys.empty()) return Fail("no trusted certificate to verify the signature with");
  for (const cert::Certificate& key : keys) {
    auto outcome = VerifyWithKey(signature, id, key.get());
    // An error ends the search at once; only kBadValue goes on to the next key.
    if (!outcome) return Fail(outcome.error());
    if (*outcome == Outcome::kVerified) return Ok();
    // The digest does not depend on the key: no other key can help.
    if (*outcome == Outcome::kDigestMismatch) {
      return Fail("digest of the signed element does not match its signature");
    }
  }
  return Fail("signature does not verify with any trusted certificate");
}

}  // namespace tavix::saml
