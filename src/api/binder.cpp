/*
 * Turns a request into typed operation parameters and gathers what is wrong with them. NewParams
 * builds a record whose value list runs parallel to the operation's parameter list and holds the
 * defaults; BindRequest then walks both lists by the same index, overwriting a value when the
 * request supplies one. Query and form pairs are parsed once up front and looked up per parameter,
 * while a JSON body goes through the route's consumer and then the parameter's decoder. Failures
 * share one list that becomes a single composite error.
 */
#include "api/binder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "api/form.h"
#include "api/json_reader.h"
#include "api/media.h"
#include "data/apitypes/validation.h"
#include "lib/strings/ascii.h"
#include "lib/strings/quote.h"

namespace tavix::api {
namespace {

constexpr size_t kFormMemory = 32u << 20;  // 33,554,432 bytes of a form in memory

std::string_view Place(ParamIn in) {
  switch (in) {
    case ParamIn::kPath: return "path";
    case ParamIn::kQuery: return "query";
    case ParamIn::kHeader: return "header";
    case ParamIn::kFormData: return "formData";
    case ParamIn::kBody: return "body";
  }
  return "";
}

// The caller picks code and wording together: 609 for a value below the minimum, 608 for one above
// the maximum. A minimum of 1 on a query parameter `page` gives "page in query should be greater
// than or equal to 1".
Error BoundError(int code, const ParamInfo& p, int64_t bound, std::string_view relation) {
  std::string message = fmt::format("{} in {} should be {} {}", p.name, Place(p.in), relation, bound);
  return Error(std::make_shared<models::ValidationError>(code, std::string(p.name), std::string(Place(p.in)),
                                                         "", std::vector<std::string>{}, std::move(message)));
}

// Base-10 signed integer: an optional sign, digits, nothing else.
std::optional<int64_t> ParseInt(std::string_view text, bool int32) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars takes a minus sign but not a plus, so "+42" is rebuilt as "42" and "-7" stays
  // "-7". A value beyond 64 bits comes back as an error code and gives nullopt.
  std::string normalized = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), v);
  if (ec != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
  // The number is parsed as 64-bit first, so 2147483648 is read correctly and then turned down for
  // an int32 parameter instead of wrapping.
  if (int32 && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return v;
}

// Matching ignores ASCII case, so "YES" is true. Any text outside the list, such as "2", is false
// and not an error, which is why boolean parameters have no type failure.
bool Truthy(std::string_view text) {
  const std::string value = strings::AsciiLower(text);
  for (std::string_view t : {"true", "1", "yes", "ok", "y", "on", "selected", "checked", "t", "enabled"}) {
    if (value == t) return true;
  }
  return false;
}

class ParseFailure {
 public:
  static Error Make(const ParamInfo& p, std::string_view reason) {
    return NewApiError(400, fmt::format("parsing {} body from \"\" failed, because {}", p.message_name, reason));
  }
};

// Binds one JSON body through the route's reader.
void BindBody(const ParamInfo& p, Request& r, const Consumer* consumer, BoundValue& out,
              std::vector<Error>& failures) {
  if (!HasBody(r)) {
    if (p.required) failures.push_back(models::RequiredError(p.message_name, "body"));
    return;
  }
  if (consumer == nullptr) return;
  auto decoded = (*consumer)(r.body);
  if (!decoded) {
    // A body can pass HasBody and still hold only whitespace; the reader then reports end of
    // input. For a required body that counts as missing, while for an optional one it is a parse
    // failure.
    if (IsEndOfInput(decoded.error()) && p.required) {
      failures.push_back(models::RequiredError(p.message_name, "body"));
    } else {
      failures.push_back(ParseFailure::Make(p, decoded.error().Text()));
    }
    return;
  }
  // The decoder may append validation failures before it returns an error. Remembering the old
  // length lets just those entries be dropped, leaving the failures of earlier parameters in
  // place.
  size_t before = failures.size();
  auto body = p.decode(*decoded, failures);
  if (!body) {
    failures.erase(failures.begin() + static_cast<std::ptrdiff_t>(before), failures.end());
    failures.push_back(ParseFailure::Make(p, body.error().Text()));
    return;
  }
  // The list is shared by all parameters, so the body is stored only if neither its own validation
  // nor an earlier parameter has failed.
  if (failures.empty()) out = std::move(*body);
}

}  // namespace

// The pointer refers into `values` and is valid only while that vector is unchanged. A known name
// yields a pointer even when the request gave no value; null means no record or no such parameter.
const BoundValue* OperationParams::Get(std::string_view name) const {
  if (op == nullptr) return nullptr;
  for (size_t i = 0; i < op->params.size() && i < values.size(); ++i) {
    if (op->params[i].name == name) return &values[i];
  }
  return nullptr;
}

// The record keeps pointers to `op` and `r`, so both must outlive it.
OperationParams NewParams(const OperationInfo& op, Request& r) {
  OperationParams p;
  p.HTTPRequest = &r;
  p.op = &op;
  p.values.resize(op.params.size());
  for (size_t i = 0; i < op.params.size(); ++i) {
    if (op.params[i].default_value) p.values[i] = *op.params[i].default_value;
  }
  return p;
}

std::optional<Error> BindRequest(const TavixDirectoryAPI& api, Request& r, const MatchedRoute& route,
                                 const Consumer* consumer, OperationParams& params) {
  (void)api;
  // `params` must come from NewParams for the same operation: `op` is dereferenced unchecked and
  // `values` is indexed by the position in `op.params`.
  const OperationInfo& op = *params.op;
  std::vector<Error> failures;
  Pairs query = ParseUrlEncoded(r.query);

  // Forms: parsed before any parameter.
  bool has_form = false;
  for (const auto& p : op.params) has_form = has_form || p.in == ParamIn::kFormData;
  Pairs form;
  std::vector<FilePart> files;
  bool multipart = false;
  if (has_form) {
    const std::string* ct = r.headers.Last("Content-Type");
    auto media = ct ? ParseMediaType(*ct) : Result<std::string>(Fail("no Content-Type"));
    multipart = media && *media == "multipart/form-data";
    if (multipart) {
      auto parsed = ParseMultipart(r.body, *ct, kFormMemory, api.FormSpillDir);
      if (!parsed) return NewApiError(400, parsed.error().Text());
      // Lookups take the last pair of a name, so order decides precedence. Here the query goes
      // first and a part wins: "?a=1" with a part a=2 binds "2".
      form = query;
      form.insert(form.end(), parsed->values.begin(), parsed->values.end());
      files = std::move(parsed->files);
    } else {
      if (media && *media == "application/x-www-form-urlencoded" &&
          (r.method == "POST" || r.method == "PUT" || r.method == "PATCH")) {
        auto text = r.body.ReadAll();
        if (text) form = ParseUrlEncoded(*text);
      }
      // In this branch the query is appended after the body's pairs, so for a repeated name the
      // query value is the one found.
      form.insert(form.end(), query.begin(), query.end());
    }
  }

  for (size_t i = 0; i < op.params.size(); ++i) {
    const ParamInfo& p = op.params[i];
    BoundValue& out = params.values[i];
    if (p.in == ParamIn::kBody) {
      BindBody(p, r, consumer, out, failures);
      continue;
    }
    if (p.type == ParamType::kFile) {
      if (!multipart) {
        failures.push_back(NewApiError(
            400, fmt::format("reading file {} failed: request Content-Type isn't multipart/form-data",
                             strings::Quote(p.message_name))));
        continue;
      }
      // Searching from the back makes the last file win when several parts use the same field
      // name.
      for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (it->field == p.name) {
          out = *it;
          break;
        }
      }
      continue;
    }
    // The raw value: path value, last query or form value, last header value.
    std::optional<std::string> raw;
    switch (p.in) {
      case ParamIn::kPath: raw = route.PathParam(p.name); break;
      case ParamIn::kQuery:
        if (auto* v = LastValue(query, p.name)) raw = *v;
        break;
      case ParamIn::kFormData:
        if (auto* v = LastValue(form, p.name)) raw = *v;
        break;
      case ParamIn::kHeader:
        if (auto* v = r.headers.Last(p.name)) raw = *v;
        break;
      case ParamIn::kBody: break;
    }
    std::string_view place = Place(p.in);
    if (p.in == ParamIn::kPath) {
      // Path values skip the emptiness test below, so an empty segment for an integer parameter is
      // reported as a type failure, not as a missing value.
      out = *raw;
    } else if (!raw || raw->empty()) {
      if (p.required) failures.push_back(models::RequiredError(p.name, place));
      // An empty value counts as absent: `out` keeps the default set by NewParams, and the type,
      // range and enum checks are not run.
      continue;
    }
    switch (p.type) {
      case ParamType::kInteger: {
        auto v = ParseInt(*raw, p.int32);
        if (!v) {
          failures.push_back(models::InvalidTypeError(p.name, place, p.int32 ? "int32" : "int64", *raw));
          // This continues the parameter loop, not the switch, so text that is not a number gets
          // one type failure and no range check.
          continue;
        }
        out = *v;
        if (p.minimum && *v < *p.minimum) {
          failures.push_back(BoundError(609, p, *p.minimum, "greater than or equal to"));
        } else if (p.maximum && *v > *p.maximum) {
          failures.push_back(BoundError(608, p, *p.maximum, "less than or equal to"));
        }
        break;
      }
      case ParamType::kBoolean: out = Truthy(*raw); break;
      default:
        out = *raw;
        if (!p.allowed.empty() &&
            std::find(p.allowed.begin(), p.allowed.end(), *raw) == p.allowed.end()) {
          // The comparison is exact, including case, and an empty `allowed` list means no
          // restriction.
          failures.push_back(models::EnumError(p.name, place, *raw, p.allowed));
        }
    }
  }
  if (failures.empty()) return std::nullopt;
  return models::CompositeError(std::move(failures));
}

}  // namespace tavix::api
