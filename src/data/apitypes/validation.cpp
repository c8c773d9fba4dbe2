/*
 * Builds the validation failures and renames them on their way up from a nested property to the
 * one that holds it. A check creates a failure with its code, name and finished message, and
 * several are gathered in a list. Each enclosing level then calls PrefixFailure, which puts its
 * own name in front. Error nodes are shared and const, so renaming builds new nodes and leaves the
 * old ones as they were.
 */
#include "data/apitypes/validation.h"

#include <fmt/format.h>

#include "data/apitypes/date_time.h"
#include "lib/strings/quote.h"

namespace tavix::models {
namespace {

// Kept at namespace scope because message() hands out a reference to it.
const std::string kCompositeMessage = "validation failure list";

class DefaultFormatRegistry final : public FormatRegistry {
 public:
  bool Validates(std::string_view format, std::string_view text) const override {
    if (format == "date-time") return DateTime::IsRFC3339(text);
    return true;
  }
};

}  // namespace

std::string CompositeValidationError::Text() const {
  // An empty list gives the bare message, without the colon.
  if (members_.empty()) return kCompositeMessage;
  std::string out = kCompositeMessage + ":";
  for (const auto& m : members_) {
    out += '\n';
    // A nested list brings its own heading line, and its members are not indented.
    out += m.Text();
  }
  return out;
}

const std::string& CompositeValidationError::message() const { return kCompositeMessage; }

Error RequiredError(std::string_view name, std::string_view in) {
  return Error(std::make_shared<ValidationError>(kRequiredFailCode, std::string(name),
                                                 std::string(in), "", std::vector<std::string>{},
                                                 fmt::format("{} in {} is required", name, in)));
}

Error InvalidTypeError(std::string_view name, std::string_view in, std::string_view type,
                       std::string_view value) {
  return Error(std::make_shared<ValidationError>(
      kInvalidTypeCode, std::string(name), std::string(in), std::string(value),
      std::vector<std::string>{},
      fmt::format("{} in {} must be of type {}: {}", name, in, type, strings::Quote(value))));
}

Error EnumError(std::string_view name, std::string_view in, std::string_view value,
                std::span<const std::string_view> allowed) {
  // The allowed values are copied, so the error does not depend on the caller's array.
  std::vector<std::string> values(allowed.begin(), allowed.end());
  // The message must be built before values is moved into the error below.
  std::string message =
      fmt::format("{} in {} should be one of [{}]", name, in, fmt::join(values, " "));
  return Error(std::make_shared<ValidationError>(kEnumFailCode, std::string(name), std::string(in),
                                                 std::string(value), std::move(values),
                                                 std::move(message)));
}

Error CompositeError(std::vector<Error> members) {
  return Error(std::make_shared<CompositeValidationError>(std::move(members)));
}

Error PrefixFailure(const Error& failure, std::string_view prefix) {
  if (prefix.empty()) return failure;
  const auto& node = failure.node_ptr();
  if (auto v = std::dynamic_pointer_cast<const ValidationError>(node)) {
    // With prefix "meta", the name "resourceType" becomes "meta.resourceType". A further call with
    // prefix "user" gives "user.meta.resourceType".
    std::string name =
        v->name().empty() ? std::string(prefix) : fmt::format("{}.{}", prefix, v->name());
    // An unnamed failure's message starts with a space, as in " in body is required", so the
    // prefix is joined without a dot: "meta in body is required".
    std::string message = v->name().empty() ? std::string(prefix) + v->message()
                                            : fmt::format("{}.{}", prefix, v->message());
    return Error(std::make_shared<ValidationError>(v->code(), std::move(name), v->in(), v->value(),
                                                   v->values(), std::move(message)));
  }
  if (auto c = std::dynamic_pointer_cast<const CompositeValidationError>(node)) {
    std::vector<Error> members;
    members.reserve(c->members().size());
    for (const auto& m : c->members()) members.push_back(PrefixFailure(m, prefix));
    return CompositeError(std::move(members));
  }
  return failure;
}

const FormatRegistry& DefaultFormats() {
  static const DefaultFormatRegistry registry;
  return registry;
}

}  // namespace tavix::models
