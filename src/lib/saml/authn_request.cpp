/*
 * Builds a SAML authentication request and packs it into a redirect address. NewAuthnRequest fills
 * the fields, XML writes them through the Element tree, and RedirectURL compresses and encodes
 * that text and merges it into the destination's query. Nothing is cached: each RedirectURL call
 * writes the XML again from the current fields.
 */
#include "lib/saml/authn_request.h"

#include <fmt/chrono.h>
#include <zlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/http/client.h"
#include "lib/saml/element.h"
#include "lib/strings/base64.h"
#include "lib/strings/percent.h"
#include "lib/utils/random.h"

namespace tavix::saml {
namespace {

constexpr std::string_view kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";

// Raw DEFLATE (no zlib header or trailer) at the default level.
Result<std::string> Deflate(std::string_view data) {
  // Zeroed fields make zlib use its own allocator.
  z_stream zs{};
  // The negative window size asks for raw DEFLATE with a 32 KB window; a positive 15 would add the
  // zlib header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate: cannot start");
  }
  // The bound is the worst case for this stream's settings, so one call with Z_FINISH can write
  // everything and no output loop is needed.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked only after deflateEnd, so the stream's memory is released on failure as well.
  if (rc != Z_STREAM_END) return Fail("deflate: the output did not fit");
  return out;
}

}  // namespace

std::string AuthnRequest::XML() const {
  Element root("samlp:AuthnRequest");
  root.Set("xmlns:samlp", std::string(kProtocolNs))
      .Set("xmlns:saml", std::string(kAssertionNs))
      .Set("ID", ID)
      .Set("Version", "2.0")
      .Set("ProtocolBinding", std::string(kBindingHTTPPost))
      .Set("AssertionConsumerServiceURL", AssertionConsumerServiceURL)
      .Set("IssueInstant", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                                       std::chrono::floor<std::chrono::seconds>(IssueInstant)))
      .Set("Destination", Destination);
  // The protocol schema fixes the order of the children: Issuer comes before NameIDPolicy.
  Element issuer("saml:Issuer");
  issuer.AddText(Issuer);
  root.AddChild(std::move(issuer));
  Element policy("samlp:NameIDPolicy");
  policy.Set("AllowCreate", "true").Set("Format", NameIDFormat);
  root.AddChild(std::move(policy));
  return WriteXml(root);
}

Result<AuthnRequest> NewAuthnRequest(const clock::Clock& clock, std::string destination,
                                     std::string acs_url, std::string issuer,
                                     std::string name_id_format) {
  std::string uuid = utils::NewUUID();
  if (uuid.empty()) return Fail("new id failed: the random source failed");
  AuthnRequest r;
  // An XML ID may not begin with a digit, which a UUID can; the underscore makes every value
  // valid.
  r.ID = "_" + uuid;
  r.IssueInstant = clock.Now();
  r.Destination = std::move(destination);
  r.AssertionConsumerServiceURL = std::move(acs_url);
  r.Issuer = std::move(issuer);
  r.NameIDFormat = std::move(name_id_format);
  return r;
}

// With destination "/sso?b=2&a=1#top", base is "/sso", query is "b=2&a=1" and fragment is "#top".
// The result has the keys RelayState, SAMLRequest, a, b in that order, since capitals sort before
// small letters, and ends in "#top".
Result<std::string> RedirectURL(const AuthnRequest& request, std::string_view relay_state) {
  std::string_view dest = request.Destination;
  std::string_view fragment;
  // The fragment is cut off first, because a question mark after the hash belongs to the fragment
  // and must not start a query.
  if (auto hash = dest.find('#'); hash != std::string_view::npos) {
    fragment = dest.substr(hash);
    dest = dest.substr(0, hash);
  }
  std::string_view base = dest, query;
  if (auto q = dest.find('?'); q != std::string_view::npos) {
    base = dest.substr(0, q);
    query = dest.substr(q + 1);
  }
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without a further ampersand, amp is npos and substr takes the rest, which also ends the
    // loop.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // A pair without an equals sign is all key: "a" gives key "a" and an empty value, and is
    // encoded as such.
    auto eq = pair.find('=');
    auto key = strings::PercentDecode(pair.substr(0, eq), /*plus_is_space=*/true);
    auto value = strings::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                                        /*plus_is_space=*/true);
    if (!key || !value) return Failf("invalid query in \"{}\"", request.Destination);
    params.emplace_back(std::move(*key), std::move(*value));
  }
  auto deflated = Deflate(request.XML());
  if (!deflated) return Fail(deflated.error());
  params.emplace_back("SAMLRequest", strings::Base64Encode(*deflated));
  if (!relay_state.empty()) params.emplace_back("RelayState", std::string(relay_state));
  // A stable sort keeps repeated keys of the destination in their given order.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::string(base) + "?" + http::EncodeQuery(params) + std::string(fragment);
}

}  // namespace tavix::saml
