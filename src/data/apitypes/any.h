// Any JSON value, as held by the "object without properties" fields of the API
// types. Numbers are held as decimal text, so a value read from a request
// body keeps its numbers exactly as the client wrote them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::models {

// How numbers of any-values are kept when JSON is read.
enum class NumberMode {
  kFloat,  // as 64-bit floats (re-written in their shortest form)
  kExact,  // as the exact decimal text of the input
};

class Any {
 public:
  using Array = std::vector<Any>;
  // Members in ascending byte order of their names, as written.
  using Object = std::map<std::string, Any, std::less<>>;
  struct Number {
    std::string text;  // a JSON number literal
    bool operator==(const Number&) const = default;
  };

  Any() = default;  // null
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  Any(int v) : Any(static_cast<int64_t>(v)) {}
  Any(int64_t v);
  Any(uint64_t v);
  Any(double v);  // a non-finite value is held as null
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(Array a) : v_(std::move(a)) {}
  Any(Object o) : v_(std::move(o)) {}
  Any(Number n) : v_(std::move(n)) {}

  // Parses one JSON text (nothing may follow it but blanks).
  static Result<Any> Parse(std::string_view json, NumberMode numbers);
  // Parses the first JSON value of `in`, reading nothing after it. `hold`,
  // when given, is told the bytes each value adds to the tree as it grows;
  // answering false stops the parse with a failure.
  static Result<Any> ParseFirst(std::istream& in, NumberMode numbers,
                                const std::function<bool(size_t)>& hold = nullptr);

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsNumber() const { return std::holds_alternative<Number>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsArray() const { return std::holds_alternative<Array>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // Accessors of the held alternative; calling the wrong one throws
  // std::bad_variant_access, so check the kind first.
  bool AsBool() const { return std::get<bool>(v_); }
  const std::string& NumberText() const { return std::get<Number>(v_).text; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }
  // The number as a 64-bit float or integer, when it is one.
  std::optional<double> ToDouble() const;
  std::optional<int64_t> ToInt64() const;

  // The same value with every number re-read as a 64-bit float.
  Any WithFloatNumbers() const;

  // The JSON name of the kind: "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;

  bool operator==(const Any&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// The shortest decimal form of a 64-bit float that reads back to the same
// value, with an exponent below 1e-6 and from 1e21 on in magnitude; fails for
// NaN and infinities.
Result<std::string> FormatFloat(double v);

}  // namespace tavix::models
