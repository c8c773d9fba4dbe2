/*
 * Wraps a handler so that cross-origin requests get their CORS headers from a configured origin
 * list and fixed method and header lists. A preflight ends in Preflight; other requests reach the
 * wrapped handler even from an unlisted origin, and it is the browser that withholds the answer
 * when the allow header is missing. Origins are compared as lower-case text, so CorsOrigins and
 * WithCors have to normalise alike.
 */
#include "http/cors.h"

#include <algorithm>
#include <cctype>

#include "lib/strings/ascii.h"

namespace tavix::http {
namespace {

constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
// Entries must be lower-case, because HeadersAllowed lowers the requested names before comparing.
// Methods are compared exactly as sent.
constexpr std::string_view kAllowedHeaders[] = {"origin",      "accept",         "content-type",
                                                "client-type", "content-length", "accept-encoding"};

// Returns a view into the input, so the input must outlive it. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool SameHost(std::string_view origin, const std::string* host) {
  if (host == nullptr || host->empty()) return false;
  std::string o = strings::AsciiLower(origin);
  std::string h = strings::AsciiLower(*host);
  // "Host" carries no scheme, so both are tried. A port is part of the comparison.
  return o == "http://" + h || o == "https://" + h;
}

// Whether every header the preflight asks for may be sent.
bool HeadersAllowed(std::string_view requested) {
  while (!requested.empty()) {
    size_t comma = requested.find(',');
    std::string name = strings::AsciiLower(Trim(requested.substr(0, comma)));
    // Empty entries are skipped, so "accept,,origin" passes, while "accept, x-foo" fails on its
    // second name.
    if (!name.empty() && std::find(std::begin(kAllowedHeaders), std::end(kAllowedHeaders), name) ==
                             std::end(kAllowedHeaders)) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return true;
}

void Preflight(const api::Request& r, api::ResponseWriter& w, const std::string& origin,
               bool listed) {
  // Set before the decision, so that caches keep refused preflights apart as well.
  w.SetHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  const std::string* method = r.headers.First("Access-Control-Request-Method");
  const std::string* headers = r.headers.First("Access-Control-Request-Headers");
  bool method_ok =
      method != nullptr && std::find(std::begin(kAllowedMethods), std::end(kAllowedMethods),
                                     std::string_view(*method)) != std::end(kAllowedMethods);
  if (listed && method_ok && (headers == nullptr || HeadersAllowed(*headers))) {
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Access-Control-Allow-Methods", *method);
    if (headers != nullptr && !Trim(*headers).empty()) {
      w.SetHeader("Access-Control-Allow-Headers", Trim(*headers));
    }
  }
  // The status is 204 either way; a refusal shows only in the missing allow headers.
  w.WriteHeader(204);
}

}  // namespace

std::vector<std::string> CorsOrigins(std::string_view property) {
  std::vector<std::string> out;
  while (!property.empty()) {
    size_t comma = property.find(',');
    // Browsers send "Origin" without a closing slash, so an entry that kept one would never match.
    std::string origin = strings::AsciiLower(Trim(property.substr(0, comma)));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (!origin.empty()) out.push_back(std::move(origin));
    if (comma == std::string_view::npos) break;
    property.remove_prefix(comma + 1);
  }
  return out;
}

api::Handler WithCors(api::Handler next, std::vector<std::string> allowed_origins) {
  return [next = std::move(next), allowed = std::move(allowed_origins)](api::Request& r,
                                                                        api::ResponseWriter& w) {
    const std::string* origin = r.headers.First("Origin");
    if (origin == nullptr || SameHost(*origin, r.headers.First("Host"))) return next(r, w);
    // Whole-text match, scheme and port included; a "*" entry is no wildcard.
    bool listed =
        std::find(allowed.begin(), allowed.end(), strings::AsciiLower(*origin)) != allowed.end();
    if (r.method == "OPTIONS") return Preflight(r, w, *origin, listed);
    // Set for unlisted origins too, so a cache does not reuse one origin's answer for another.
    w.SetHeader("Vary", "Origin");
    if (listed) w.SetHeader("Access-Control-Allow-Origin", *origin);
    next(r, w);
  };
}

}  // namespace tavix::http
