/*
 * Turns the raw JSON arguments of a call into values by position, and reads the leading name from
 * a subscription's argument array. Both cut elements out of the text with the scan helpers instead
 * of building a document first.
 */
#include "lib/jsonrpc/args.h"

#include <fmt/format.h>

#include "lib/jsonrpc/json_scan.h"

namespace tavix::jsonrpc {

// On success the result has exactly one entry per spec. Blank text or null counts as no arguments.
Result<std::vector<std::any>> ParsePositionalArguments(std::string_view raw,
                                                       const std::vector<ArgSpec>& params) {
  std::vector<std::any> args;
  size_t pos = SkipSpace(raw, 0);
  bool no_args = pos >= raw.size() || raw.substr(pos).starts_with("null");
  if (!no_args) {
    if (raw[pos] != '[') return Fail("non-array args");
    Status status = Ok();
    // The whole text is checked before any element is cut out and decoded.
    if (auto check = CheckValue(raw); !check) return Fail(check.error());
    ForEachElement(raw.substr(pos), [&](std::string_view element) {
      // The callback cannot stop the walk, so elements after the first failure are skipped and
      // that error is kept.
      if (!status) return;
      if (args.size() >= params.size()) {
        status = Failf("too many arguments, want at most {}", params.size());
        return;
      }
      size_t index = args.size();
      auto v = params[index].decode(element);
      if (!v) {
        status = Failf("invalid argument {}: {}", index, v.error().Text());
        return;
      }
      args.push_back(std::move(*v));
    });
    if (!status) return Fail(status.error());
  }
  // With three specs and one argument, indexes 1 and 2 must be nullable and become empty std::any
  // values.
  for (size_t i = args.size(); i < params.size(); ++i) {
    if (!params[i].nullable) return Failf("missing value for required argument {}", i);
    args.emplace_back();
  }
  return args;
}

// Decodes only the first element; the ones after it are not looked at.
Result<std::string> ParseSubscriptionName(std::string_view raw) {
  size_t pos = SkipSpace(raw, 0);
  if (pos >= raw.size() || raw[pos] != '[') return Fail("non-array args");
  pos = SkipSpace(raw, pos + 1);
  size_t end = SkipValue(raw, pos);
  if (auto name = DecodeString(raw.substr(pos, end - pos))) return *name;
  return Fail("expected subscription name as first argument");
}

}  // namespace tavix::jsonrpc
