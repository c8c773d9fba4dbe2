// Values whose text and JSON forms are hexadecimal with a "0x" prefix: a
// 32-byte Hash, a byte list Bytes, a big integer Big (at most 256 bits on
// input) and the unsigned integers Uint64 and Uint; and the functions behind
// those forms, with one fixed set of decoding errors.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::jsonrpc::hexutil {

using BigInt = boost::multiprecision::cpp_int;

// The decoding errors, each one value compared with Error::Is.
const Error& ErrEmptyString();   // "empty hex string"
const Error& ErrSyntax();        // "invalid hex string"
const Error& ErrMissingPrefix(); // "hex string without 0x prefix"
const Error& ErrOddLength();     // "hex string of odd length"
const Error& ErrEmptyNumber();   // "hex string \"0x\""
const Error& ErrLeadingZero();   // "hex number with leading zero digits"
const Error& ErrUint64Range();   // "hex number > 64 bits"
const Error& ErrUintRange();     // "hex number > 64 bits" (the machine word; a distinct value)
const Error& ErrBig256Range();   // "hex number > 256 bits"

// A decoding error of the JSON layer: the value text and the target type.
class JsonTypeErrorNode : public ErrorNode {
 public:
  JsonTypeErrorNode(std::string value, std::string type)
      : value_(std::move(value)), type_(std::move(type)) {}
  std::string Text() const override {
    return "json: cannot unmarshal " + value_ + " into value of type " + type_;
  }
  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }

 private:
  std::string value_;
  std::string type_;
};

std::string Encode(std::span<const uint8_t> bytes);
std::string EncodeUint64(uint64_t value);
std::string EncodeBig(const BigInt& value);
Result<std::vector<uint8_t>> Decode(std::string_view text);

// Fills `out` (exactly out.size() bytes) from hex text; `out` is unchanged
// on failure.
Status UnmarshalFixedText(std::string_view type_name, std::string_view input,
                          std::span<uint8_t> out);
// The same from a JSON string; `type_name` is the qualified name.
Status UnmarshalFixedJSON(std::string_view type_name, std::string_view json,
                          std::span<uint8_t> out);

class Hash {
 public:
  static constexpr size_t kLength = 32;
  Hash() { bytes_.fill(0); }

  std::string Hex() const;
  std::string MarshalText() const { return Hex(); }
  std::string String() const { return Hex(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
  // The first and last three bytes in hex around "…".
  std::string TerminalString() const;
  // Right-aligned copy: of a longer list its last 32 bytes.
  void SetBytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> Bytes() const { return {bytes_.begin(), bytes_.end()}; }
  BigInt Big() const;
  // From a database column: exactly 32 bytes.
  Status Scan(std::span<const uint8_t> value);
  std::vector<uint8_t> Value() const { return Bytes(); }
  // A random hash for property tests: bytes after a random position drawn
  // from `next32`, those up to it kept.
  Hash Generate(const std::function<uint32_t()>& next32, const std::function<uint32_t(uint32_t)>& below) const;

  const std::array<uint8_t, kLength>& data() const { return bytes_; }
  bool operator==(const Hash&) const = default;

 private:
  std::array<uint8_t, kLength> bytes_;
};

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v) : v_(std::move(v)) {}
  std::string MarshalText() const { return Encode(v_); }
  std::string String() const { return Encode(v_); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
  const std::vector<uint8_t>& data() const { return v_; }

 private:
  std::vector<uint8_t> v_;
};

class Big {
 public:
  Big() = default;
  explicit Big(BigInt v) : v_(std::move(v)) {}
  std::string MarshalText() const { return EncodeBig(v_); }
  std::string String() const { return EncodeBig(v_); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
  const BigInt& ToInt() const { return v_; }
  BigInt& ToInt() { return v_; }

 private:
  BigInt v_;
};

class Uint64 {
 public:
  Uint64() = default;
  explicit Uint64(uint64_t v) : v_(v) {}
  std::string MarshalText() const { return EncodeUint64(v_); }
  std::string String() const { return EncodeUint64(v_); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
  uint64_t value() const { return v_; }

 private:
  uint64_t v_ = 0;
};

class Uint {
 public:
  Uint() = default;
  explicit Uint(uint64_t v) : v_(v) {}
  std::string MarshalText() const { return EncodeUint64(v_); }
  std::string String() const { return EncodeUint64(v_); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
  uint64_t value() const { return v_; }

 private:
  uint64_t v_ = 0;
};

}  // namespace tavix::jsonrpc::hexutil
