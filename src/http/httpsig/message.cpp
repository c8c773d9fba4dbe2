/*
 * Rebuilds, from a request and the parameters sent with its signature, the text that the signature
 * covers. MessageFromRequest gathers the request's parts, ParseSignatureParams reads the signed
 * items and their parameters, and SignatureBase writes one line per item in the listed order,
 * ending with the parameters as SerializeSignatureParams writes them. A signature holds for exact
 * bytes, so a change in case, spacing or order here makes a good signature fail.
 */
#include "http/httpsig/message.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/strings/ascii.h"
#include "lib/strings/percent.h"
#include "lib/utils/text.h"

namespace tavix::httpsig {
namespace {

using utils::SplitAll;
using utils::TrimSpace;

std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // std::from_chars takes a '-' but not a '+', so a leading plus is skipped by hand.
  if (!s.empty() && s.front() == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last || first == last) return std::nullopt;
  return v;
}

// `from` must not be empty, or `start` would stop advancing and the loop would not end. Replaced
// text is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

SignatureMessage MessageFromRequest(const api::Request& req) {
  SignatureMessage msg;
  msg.method = req.method;
  const std::string* host = req.headers.Last("Host");
  msg.authority = host ? *host : std::string();
  std::optional<std::string> decoded = strings::PercentDecode(req.path, false);
  // A path that does not decode is used as received. "/api/v1/idp/sso/x" becomes "/api/idp/sso/x",
  // the form that enters the signature base.
  msg.path = ReplaceAll(decoded ? *decoded : req.path, "/api/v1/idp", "/api/idp");
  msg.query = req.query;
  msg.header = req.headers;
  msg.header.Set("Host", msg.authority);
  return msg;
}

// The text `("@method" "@path");created=100;keyid="k1"` gives two items, created 100 and key id
// k1. An unknown parameter, a number that does not parse or a value holding '=' rejects the whole
// text; of a repeated parameter the last one counts.
std::optional<SignatureParams> ParseSignatureParams(std::string_view definition) {
  std::vector<std::string_view> parts = SplitAll(definition, ";");
  std::string_view list = parts.front();
  if (list.size() < 2 || list.front() != '(' || list.back() != ')') return std::nullopt;
  SignatureParams params;
  std::string_view inside = list.substr(1, list.size() - 2);
  if (!inside.empty()) {
    for (std::string_view item : SplitAll(inside, " ")) {
      params.items.emplace_back(TrimChar(item, '"'));
    }
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    std::vector<std::string_view> kv = SplitAll(parts[i], "=");
    if (kv.size() != 2) return std::nullopt;
    std::string_view key = kv[0], value = kv[1];
    if (key == "alg") {
      params.alg = TrimChar(value, '"');
    } else if (key == "keyid") {
      params.key_id = TrimChar(value, '"');
    } else if (key == "nonce") {
      params.nonce = TrimChar(value, '"');
    } else if (key == "created" || key == "expires") {
      std::optional<int64_t> n = ParseInt64(value);
      if (!n) return std::nullopt;
      (key == "created" ? params.created : params.expires) = *n;
    } else {
      return std::nullopt;
    }
  }
  return params;
}

std::string SerializeSignatureParams(const SignatureParams& params) {
  std::string out = "(";
  for (size_t i = 0; i < params.items.size(); ++i) {
    if (i > 0) out += ' ';
    out += '"';
    out += strings::AsciiLower(params.items[i]);
    out += '"';
  }
  // `created` is written even when it was absent, whereas the parameters below are left out when
  // empty. Their order is fixed, whatever order they were parsed in.
  out += fmt::format(");created={}", params.created.value_or(kZeroCreated));
  if (!params.key_id.empty()) out += fmt::format(";keyid=\"{}\"", params.key_id);
  if (!params.alg.empty()) out += fmt::format(";alg=\"{}\"", params.alg);
  if (params.expires) out += fmt::format(";expires={}", *params.expires);
  return out;
}

Result<std::string> SignatureBase(const SignatureMessage& msg, const SignatureParams& params) {
  std::string base;
  auto line = [&base](std::string_view name, std::string_view value) {
    base += '"';
    base += name;
    base += "\": ";
    base += value;
    base += '\n';
  };
  for (const std::string& item : params.items) {
    if (item == "@method") {
      line(item, strings::AsciiUpper(msg.method));
    } else if (item == "@path") {
      line(item, msg.path);
    } else if (item == "@query") {
      // The '?' stands even when the query is empty.
      line(item, "?" + msg.query);
    } else if (item == "@authority") {
      line(item, msg.authority);
    } else {
      // Repeated headers join in their stored order: the values " a" and "b " give "a, b".
      std::string joined;
      bool found = false;
      for (const api::Header& h : msg.header.items()) {
        if (!strings::AsciiEqualFold(h.name, item)) continue;
        if (found) joined += ", ";
        joined += TrimSpace(h.value);
        found = true;
      }
      if (!found) return std::unexpected(Error::Newf("'{}' header not found", item));
      line(strings::AsciiLower(item), joined);
    }
  }
  // The last line has no newline after it.
  base += "\"@signature-params\": ";
  base += SerializeSignatureParams(params);
  return base;
}

}  // namespace tavix::httpsig
