/*
 * Checks a request's Content-Type and picks the answer's type from its Accept fields.
 * ParseMediaType cuts the header at the first ";", walks type and subtype by token characters,
 * then looks at the parameters. NegotiateContentType has ParseAccept turn the Accept fields into
 * ranges with a quality, then tries the offers against them in order, keeping the best so far.
 * Nothing is kept between calls.
 */
#include "api/media.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "lib/strings/ascii.h"

namespace tavix::api {
namespace {

// Bytes above 127 fail whichever way char is signed: as negative values they meet the first test,
// as positive ones the second.
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Range {
  std::string value;
  double q = 1;
};

std::vector<Range> ParseAccept(const Headers& headers) {
  std::vector<Range> out;
  for (const auto& h : headers.items()) {
    if (strings::AsciiLower(h.name) != "accept") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      // The npos case needs its own branch: npos + 1 wraps to 0, so the last item would be read
      // again without end.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      size_t semi = item.find(';');
      Range r{std::string(Trim(item.substr(0, semi)))};
      size_t slash = r.value.find('/');
      // Drops an entry lacking text on either side of the slash, such as "text", "/html" or
      // "text/".
      if (slash == std::string::npos || slash == 0 || slash + 1 == r.value.size()) continue;
      std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
      while (!params.empty()) {
        size_t next = params.find(';');
        std::string_view p = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
          // strtod needs a terminated string, hence the copy; a text it cannot read gives 0, and
          // NegotiateContentType passes over ranges of quality 0.
          r.q = std::strtod(std::string(p.substr(2)).c_str(), nullptr);
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

std::string_view StripParams(std::string_view media_type) {
  return Trim(media_type.substr(0, media_type.find(';')));
}

Result<std::string> ParseMediaType(std::string_view header) {
  std::string_view base = Trim(header.substr(0, header.find(';')));
  if (base.empty()) return Fail("mime: no media type");
  size_t i = 0;
  while (i < base.size() && IsTokenChar(base[i])) ++i;
  if (i == 0) return Fail("mime: no media type");
  if (i == base.size() || base[i] != '/') return Fail("mime: expected slash after first token");
  size_t j = i + 1;
  while (j < base.size() && IsTokenChar(base[j])) ++j;
  if (j == i + 1) return Fail("mime: expected token after slash");
  if (j != base.size()) return Fail("mime: unexpected content after media subtype");
  // Parameters: name=value pairs, the value a token or a quoted string.
  size_t semi = header.find(';');
  std::string_view params = semi == std::string_view::npos ? "" : header.substr(semi + 1);
  while (!Trim(params).empty()) {
    size_t next = params.find(';');
    std::string_view p = Trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail("mime: invalid media parameter");
    for (char c : p.substr(0, eq)) {
      if (!IsTokenChar(c)) return Fail("mime: invalid media parameter");
    }
  }
  return strings::AsciiLower(base);
}

std::string NegotiateContentType(const Headers& headers, std::span<const std::string> offers,
                                 std::string_view fallback) {
  if (!headers.Has("Accept")) return offers.empty() ? std::string(fallback) : offers.front();
  double best_q = -1;
  int best_wild = 3;
  std::string best(fallback);
  const auto specs = ParseAccept(headers);
  for (const auto& offer : offers) {
    for (const auto& spec : specs) {
      if (spec.q == 0 || spec.q < best_q) continue;
      if (spec.value == "*/*") {
        if (spec.q > best_q || best_wild > 2) best_q = spec.q, best_wild = 2, best = offer;
      } else if (spec.value.ends_with("/*")) {
        if (offer.starts_with(std::string_view(spec.value).substr(0, spec.value.size() - 1)) &&
            (spec.q > best_q || best_wild > 1)) {
          best_q = spec.q, best_wild = 1, best = offer;
        }
      } else if (spec.value == offer && (spec.q > best_q || best_wild > 0)) {
        best_q = spec.q, best_wild = 0, best = offer;
      }
    }
  }
  return best;
}

}  // namespace tavix::api
