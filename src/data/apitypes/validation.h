// Validation failures of the API types and of request binding: a single
// failure with its code (601 wrong type or format, 602 required, 606 not one
// of the allowed values) and the list that gathers them (422).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::models {

inline constexpr int kInvalidTypeCode = 601;
inline constexpr int kRequiredFailCode = 602;
inline constexpr int kEnumFailCode = 606;
inline constexpr int kCompositeErrorCode = 422;

// One failure. `name` is the property (dotted for nested ones), `in` where it
// was found ("body" for the API types), `value` the offending value's text.
class ValidationError final : public ErrorNode {
 public:
  ValidationError(int code, std::string name, std::string in, std::string value,
                  std::vector<std::string> values, std::string message)
      : code_(code),
        name_(std::move(name)),
        in_(std::move(in)),
        value_(std::move(value)),
        values_(std::move(values)),
        message_(std::move(message)) {}

  std::string Text() const override { return message_; }
  int code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::string& in() const { return in_; }
  const std::string& value() const { return value_; }
  const std::vector<std::string>& values() const { return values_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string name_;
  std::string in_;
  std::string value_;
  std::vector<std::string> values_;
  std::string message_;
};

// The failure list: code 422, "validation failure list", members in order
// (members may be lists themselves).
class CompositeValidationError final : public ErrorNode {
 public:
  explicit CompositeValidationError(std::vector<Error> members) : members_(std::move(members)) {}
  // "validation failure list:" and each member's text, each on a new line.
  std::string Text() const override;
  int code() const { return kCompositeErrorCode; }
  const std::string& message() const;
  const std::vector<Error>& members() const { return members_; }

 private:
  std::vector<Error> members_;
};

// 602 "%s in %s is required".
Error RequiredError(std::string_view name, std::string_view in);
// 601 "%s in %s must be of type %s: %q".
Error InvalidTypeError(std::string_view name, std::string_view in, std::string_view type,
                       std::string_view value);
// 606 "%s in %s should be one of %v", the values as [a b c].
Error EnumError(std::string_view name, std::string_view in, std::string_view value,
                std::span<const std::string_view> allowed);
Error CompositeError(std::vector<Error> members);

// The failure renamed for the property `prefix`: a named failure becomes
// prefix.name with the message prefix.message; an unnamed one takes prefix as
// its name and prefix followed directly by its message. A list is renamed
// member by member, nested lists included. Other errors are returned as they
// are.
Error PrefixFailure(const Error& failure, std::string_view prefix);

// The named string formats that validation checks ("date-time").
class FormatRegistry {
 public:
  virtual ~FormatRegistry() = default;
  // True when `text` is valid for `format`; unknown formats accept anything.
  virtual bool Validates(std::string_view format, std::string_view text) const = 0;
};

// The registry that knows "date-time" (RFC 3339).
const FormatRegistry& DefaultFormats();

// What a context-dependent check knows of the request.
struct ValidationContext {
  bool request_body = false;
};

}  // namespace tavix::models
