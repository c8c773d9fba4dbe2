/*
 * Converts between bytes or integers and 0x-prefixed hex text. Reading text takes two steps: a
 * check of prefix and length that yields the bare digits, then the digits themselves, where a bad
 * character is found. Byte data needs an even number of digits, while numbers refuse leading
 * zeros. The JSON readers strip the quotes, hand the inner text to the text readers and turn their
 * hex errors into type errors that name the target type. The targets are written last, so a failed
 * read leaves the old value in place.
 */
#include "lib/jsonrpc/hexutil.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/jsonrpc/json_scan.h"
#include "lib/strings/hex.h"

namespace tavix::jsonrpc::hexutil {
namespace {

// Marks the fixed hex errors, so that WrapTypeError can tell them from other failures by node
// type.
class DecErrorNode : public ErrorNode {
 public:
  explicit DecErrorNode(std::string msg) : msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }

 private:
  std::string msg_;
};

Error DecError(std::string msg) { return Error(std::make_shared<DecErrorNode>(std::move(msg))); }

bool Has0xPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Looks at the two ends alone and expects one whole JSON value. The size test keeps a single quote
// character from counting as both ends.
bool IsString(std::string_view json) {
  return json.size() >= 2 && json.front() == '"' && json.back() == '"';
}

// For byte data. Empty input passes with no digits, as does "0x"; the characters after the prefix
// are not looked at yet.
Result<std::string_view> CheckText(std::string_view input) {
  if (input.empty()) return input;
  if (!Has0xPrefix(input)) return Fail(ErrMissingPrefix());
  input.remove_prefix(2);
  if (input.size() % 2 != 0) return Fail(ErrOddLength());
  return input;
}

// For numbers. Empty input passes and later reads as zero, but "0x" is refused. "0x0" is accepted
// because a single zero is not a leading one; "0x01" is refused.
Result<std::string_view> CheckNumberText(std::string_view input) {
  if (input.empty()) return input;
  if (!Has0xPrefix(input)) return Fail(ErrMissingPrefix());
  input.remove_prefix(2);
  if (input.empty()) return Fail(ErrEmptyNumber());
  if (input.size() > 1 && input[0] == '0') return Fail(ErrLeadingZero());
  return input;
}

Result<std::vector<uint8_t>> DecodeDigits(std::string_view digits) {
  // Repeated here because Decode comes without passing through CheckText; an odd count would
  // otherwise lose its last digit unnoticed.
  if (digits.size() % 2 != 0) return Fail(ErrOddLength());
  std::vector<uint8_t> out(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(digits[2 * i]);
    int lo = HexDigitValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(ErrSyntax());
    // Two digits make a byte, the high half first: "1f" gives 1 << 4 | 15 = 31.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Error NonString(std::string_view type) {
  return Error(std::make_shared<JsonTypeErrorNode>("non-string", std::string(type)));
}

// Errors of other kinds pass unchanged, such as the length mismatch from UnmarshalFixedText, which
// already names the type.
Error WrapTypeError(const Error& e, std::string_view type) {
  if (e.Find<DecErrorNode>()) {
    return Error(std::make_shared<JsonTypeErrorNode>(e.Text(), std::string(type)));
  }
  return e;
}

// A JSON string's inner text, or the non-string type error.
Result<std::string_view> StringBody(std::string_view json, std::string_view type) {
  if (!IsString(json)) return Fail(NonString(type));
  // A view into `json`, valid as long as that text is. Escapes are not decoded, so a prefix
  // written with an escape is not recognised.
  return json.substr(1, json.size() - 2);
}

Result<uint64_t> DecodeUint(std::string_view text, const Error& range) {
  auto digits = CheckNumberText(text);
  if (!digits) return Fail(digits.error());
  // Sixteen digits of four bits fill 64 bits, so the shift below cannot lose any. As leading zeros
  // are refused, a longer text is either too large or malformed, and both give `range` here.
  if (digits->size() > 16) return Fail(range);
  uint64_t v = 0;
  for (char c : *digits) {
    int n = HexDigitValue(c);
    if (n < 0) return Fail(ErrSyntax());
    // For "1f", v goes from 0 to 1 and then to 1 << 4 | 15 = 31.
    v = v << 4 | static_cast<uint64_t>(n);
  }
  return v;
}

template <typename T>
Status JsonVia(T& target, std::string_view json, std::string_view type) {
  auto body = StringBody(json, type);
  if (!body) return Fail(body.error());
  auto s = target.UnmarshalText(*body);
  if (!s) return Fail(WrapTypeError(s.error(), type));
  return Ok();
}

}  // namespace

// Defines an accessor whose error is built on first use and never destroyed, which keeps the
// reference valid during exit. Each name has its own node, so the errors can be compared by
// identity.
#define TAVIX_HEX_ERROR(name, text)                     \
  const Error& name() {                                 \
    static const Error& e = *new Error(DecError(text)); \
    return e;                                           \
  }
TAVIX_HEX_ERROR(ErrEmptyString, "empty hex string")
TAVIX_HEX_ERROR(ErrSyntax, "invalid hex string")
TAVIX_HEX_ERROR(ErrMissingPrefix, "hex string without 0x prefix")
TAVIX_HEX_ERROR(ErrOddLength, "hex string of odd length")
TAVIX_HEX_ERROR(ErrEmptyNumber, "hex string \"0x\"")
TAVIX_HEX_ERROR(ErrLeadingZero, "hex number with leading zero digits")
TAVIX_HEX_ERROR(ErrUint64Range, "hex number > 64 bits")
TAVIX_HEX_ERROR(ErrUintRange, fmt::format("hex number > {} bits", sizeof(uintptr_t) * 8))
TAVIX_HEX_ERROR(ErrBig256Range, "hex number > 256 bits")
#undef TAVIX_HEX_ERROR

std::string Encode(std::span<const uint8_t> bytes) { return "0x" + strings::LowerHex(bytes); }

std::string EncodeUint64(uint64_t value) { return fmt::format("0x{:x}", value); }

std::string EncodeBig(const BigInt& value) {
  // Zero needs its own case, as the loop below would give no digits for it.
  if (value == 0) return "0x0";
  BigInt a = value < 0 ? BigInt(-value) : value;
  std::string digits;
  // Takes digits from the low end, so they come out backwards: 26 gives "a", then "1", and the
  // reversal makes "0x1a". For -26 the sign goes ahead of the prefix, "-0x1a", a form that
  // Big::UnmarshalText does not read back.
  while (a > 0) {
    digits += strings::LowerHexDigit(static_cast<unsigned>(a & 0xf));
    a >>= 4;
  }
  std::reverse(digits.begin(), digits.end());
  return (value < 0 ? "-0x" : "0x") + digits;
}

// Stricter than Bytes::UnmarshalText, which takes empty text as no bytes. "0x" gives an empty
// vector in both.
Result<std::vector<uint8_t>> Decode(std::string_view text) {
  if (text.empty()) return Fail(ErrEmptyString());
  if (!Has0xPrefix(text)) return Fail(ErrMissingPrefix());
  return DecodeDigits(text.substr(2));
}

Status UnmarshalFixedText(std::string_view type_name, std::string_view input,
                          std::span<uint8_t> out) {
  auto digits = CheckText(input);
  if (!digits) return Fail(digits.error());
  // Compared in digits, two per byte: a 4-byte target wants 8. Empty input fails here unless the
  // target is empty too.
  if (digits->size() != out.size() * 2) {
    return Failf("hex string has length {}, want {} for {}", digits->size(), out.size() * 2,
                 type_name);
  }
  auto bytes = DecodeDigits(*digits);
  if (!bytes) return Fail(bytes.error());
  // Copied after all digits have decoded, so a bad one near the end leaves `out` untouched.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return Ok();
}

Status UnmarshalFixedJSON(std::string_view type_name, std::string_view json,
                          std::span<uint8_t> out) {
  auto body = StringBody(json, type_name);
  if (!body) return Fail(body.error());
  auto s = UnmarshalFixedText(type_name, *body, out);
  if (!s) return Fail(WrapTypeError(s.error(), type_name));
  return Ok();
}

// ----- Hash

std::string Hash::Hex() const { return Encode(bytes_); }

Status Hash::UnmarshalText(std::string_view text) {
  return UnmarshalFixedText("Hash", text, bytes_);
}
Status Hash::UnmarshalJSON(std::string_view json) {
  return UnmarshalFixedJSON("hexutil.Hash", json, bytes_);
}

std::string Hash::TerminalString() const {
  // Three bytes from each end give six digits each; substr drops the "0x" that Encode puts in
  // front.
  std::string head = Encode(std::span<const uint8_t>(bytes_.data(), 3)).substr(2);
  std::string tail = Encode(std::span<const uint8_t>(bytes_.data() + kLength - 3, 3)).substr(2);
  return head + "\xE2\x80\xA6" + tail;
}

// Aligns the input to the right. If it is too long, its leading bytes are dropped; if it is too
// short, the bytes in front keep what they held, so two bytes change just the last two positions.
void Hash::SetBytes(std::span<const uint8_t> b) {
  if (b.size() > kLength) b = b.subspan(b.size() - kLength);
  std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(kLength - b.size()));
}

BigInt Hash::Big() const {
  BigInt v = 0;
  // The first byte is the most significant: bytes 1 and 2 at the end of an otherwise zero hash
  // give 1 << 8 | 2 = 258.
  for (uint8_t b : bytes_) v = (v << 8) | b;
  return v;
}

// Takes the exact length alone, with none of the cutting or aligning that SetBytes does.
Status Hash::Scan(std::span<const uint8_t> value) {
  if (value.size() != kLength) {
    return Failf("can't scan []byte of len {} into Hash, want {}", value.size(), kLength);
  }
  std::copy(value.begin(), value.end(), bytes_.begin());
  return Ok();
}

Hash Hash::Generate(const std::function<uint32_t()>& next32,
                    const std::function<uint32_t(uint32_t)>& below) const {
  Hash h = *this;
  uint32_t m = below(kLength);
  // Bytes 0 to m stay as in this hash and those after m are drawn anew, so the result shares a
  // prefix of at least m + 1 bytes. With m at the last index nothing changes. The loop ends at m,
  // so `i` cannot pass below zero.
  for (size_t i = kLength - 1; i > m; --i) h.bytes_[i] = static_cast<uint8_t>(next32());
  return h;
}

// ----- Bytes, Big, Uint64, Uint

Status Bytes::UnmarshalText(std::string_view text) {
  auto digits = CheckText(text);
  if (!digits) return Fail(digits.error());
  auto bytes = DecodeDigits(*digits);
  if (!bytes) return Fail(bytes.error());
  v_ = std::move(*bytes);
  return Ok();
}
Status Bytes::UnmarshalJSON(std::string_view json) { return JsonVia(*this, json, "hexutil.Bytes"); }

Status Big::UnmarshalText(std::string_view text) {
  auto digits = CheckNumberText(text);
  if (!digits) return Fail(digits.error());
  // 64 digits of four bits make 256 bits, and without leading zeros a longer number cannot fit.
  // The test comes before the digits are read, so overlong text costs no big-integer work.
  if (digits->size() > 64) return Fail(ErrBig256Range());
  BigInt v = 0;
  for (char c : *digits) {
    int n = HexDigitValue(c);
    if (n < 0) return Fail(ErrSyntax());
    v = (v << 4) | n;
  }
  v_ = std::move(v);
  return Ok();
}
Status Big::UnmarshalJSON(std::string_view json) { return JsonVia(*this, json, "hexutil.Big"); }

Status Uint64::UnmarshalText(std::string_view text) {
  auto v = DecodeUint(text, ErrUint64Range());
  if (!v) return Fail(v.error());
  v_ = *v;
  return Ok();
}
Status Uint64::UnmarshalJSON(std::string_view json) {
  return JsonVia(*this, json, "hexutil.Uint64");
}

Status Uint::UnmarshalText(std::string_view text) {
  auto v = DecodeUint(text, ErrUintRange());
  if (!v) return Fail(v.error());
  v_ = *v;
  return Ok();
}
Status Uint::UnmarshalJSON(std::string_view json) { return JsonVia(*this, json, "hexutil.Uint"); }

}  // namespace tavix::jsonrpc::hexutil
