// A byte-at-a-time JSON syntax checker that finds where one value ends, and
// small walkers over the raw text of values it accepted. Values are never
// converted: callers keep the exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/strings/hex.h"

namespace tavix::jsonrpc {

// Deepest nesting of arrays and objects a value may have.
inline constexpr size_t kMaxJsonDepth = 10000;

class ValueScanner {
 public:
  enum class Step {
    kSkip,        // a blank before the value; not part of it
    kContinue,    // the byte belongs to the value, which goes on
    kDone,        // the byte ends the value and belongs to it
    kDoneBefore,  // the value (a number) ended before this byte, which is not consumed
    kError,       // the byte is a syntax error; see error()
  };

  // Starts over for the next value.
  void Reset();
  Step Feed(unsigned char c);
  // The input ended. True when the bytes fed so far form one complete value
  // (a number at the end); otherwise error() tells why (nothing started: end
  // of stream; something started: unexpected end).
  bool Finish();
  bool Started() const { return started_; }
  const Error& error() const { return *error_; }

 private:
  enum class State : uint8_t {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginKeyOrEmpty,
    kBeginKey,
    kInString,
    kInStringEsc,
    kInStringHex,
    kAfterKey,
    kAfterValue,
    kNeg,
    kZero,
    kInt,
    kDot,
    kFrac,
    kExpMark,
    kExpSign,
    kExp,
    kLiteral,
  };
  Step Fail(std::string text);
  Step EndValue();
  Step BeginValue(unsigned char c);
  Step NumberEnd(unsigned char c);

  State state_ = State::kBeginValue;
  std::vector<char> stack_;  // 'o' object, 'a' array
  bool key_ = false;         // the string being read is an object key
  int hex_left_ = 0;
  std::string_view literal_;
  size_t literal_pos_ = 0;
  bool started_ = false;
  size_t offset_ = 0;
  std::optional<Error> error_;
};

// Checks that `text` is exactly one JSON value, blanks around it allowed.
Status CheckValue(std::string_view text);
// The end of the first complete value of `text` after leading blanks, and its
// start; an error when none is complete.
struct ValueSpan {
  size_t begin = 0;
  size_t end = 0;
};
Result<ValueSpan> FirstValue(std::string_view text);

using strings::HexDigitValue;

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
size_t SkipSpace(std::string_view text, size_t pos);
// The end of the value that starts at `pos` in text a scanner accepted; for
// other text it stops at the end without reading past it.
size_t SkipValue(std::string_view text, size_t pos);

// The text of a JSON string token (quotes included), unescaped; nothing when
// `raw` is not a string. Broken surrogates become U+FFFD.
std::optional<std::string> DecodeString(std::string_view raw);

// Calls `fn` with each member of the object `raw` (checked text); false when
// `raw` is not an object.
bool ForEachMember(std::string_view raw,
                   const std::function<void(std::string_view key_raw, std::string_view value)>& fn);
// Calls `fn` with each element of the array `raw` (checked text); false when
// `raw` is not an array.
bool ForEachElement(std::string_view raw, const std::function<void(std::string_view)>& fn);

// Appends the compact JSON form of a string with the wire escaping: "<", ">"
// and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace tavix::jsonrpc
