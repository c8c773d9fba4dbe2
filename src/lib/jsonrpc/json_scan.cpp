/*
 * Finds where a JSON value ends by running its bytes through a state machine, and walks the raw
 * text of values without converting them. Feed drives the scanner: BeginValue picks a state from
 * the first byte, stack_ holds the open containers, and EndValue tells whether the outermost value
 * has closed. FirstValue runs a scanner over a text, and CheckValue adds that just blanks may
 * follow. SkipValue and the walkers built on it hardly check syntax, so their text should have
 * passed a scanner first.
 */
#include "lib/jsonrpc/json_scan.h"

#include <fmt/format.h>

#include "lib/jsonrpc/errors.h"
#include "lib/jsontext/json_text.h"
#include "lib/jsontext/utf8.h"
#include "lib/utils/text.h"

namespace tavix::jsonrpc {
namespace {

// Shows a byte in an error message; what is not printable ASCII appears in hex, so a tab gives
// '\x09'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Must run before a scanner is used for another value, since a finished value or an error leaves
// the old state behind. It destroys the stored error, so a reference from error() must not be kept
// across it.
void ValueScanner::Reset() {
  state_ = State::kBeginValue;
  stack_.clear();
  key_ = false;
  hex_left_ = 0;
  literal_ = {};
  literal_pos_ = 0;
  started_ = false;
  offset_ = 0;
  error_.reset();
}

ValueScanner::Step ValueScanner::Fail(std::string text) {
  // Feed has not advanced offset_ yet, so the error carries the number of bytes accepted before
  // the bad one, leading blanks not counted.
  error_ = SyntaxError(std::move(text), offset_);
  return Step::kError;
}

// A value just ended (its last byte consumed).
ValueScanner::Step ValueScanner::EndValue() {
  if (stack_.empty()) return Step::kDone;
  state_ = State::kAfterValue;
  return Step::kContinue;
}

ValueScanner::Step ValueScanner::BeginValue(unsigned char c) {
  // From here on blanks belong to the value, and Finish reports an unexpected end instead of end
  // of stream.
  started_ = true;
  switch (c) {
    case '{':
    case '[':
      // Tested before the push, so 10000 open containers are accepted and the next opening bracket
      // fails.
      if (stack_.size() >= kMaxJsonDepth) return Fail("exceeded max depth");
      stack_.push_back(c == '{' ? 'o' : 'a');
      // The closing bracket may follow directly only in these two states. After a comma the plain
      // begin states apply, so [1,] and {"a":1,} are rejected.
      state_ = c == '{' ? State::kBeginKeyOrEmpty : State::kBeginValueOrEmpty;
      return Step::kContinue;
    case '"':
      key_ = false;
      state_ = State::kInString;
      return Step::kContinue;
    case '-':
      state_ = State::kNeg;
      return Step::kContinue;
    case '0':
      state_ = State::kZero;
      return Step::kContinue;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kInt;
        return Step::kContinue;
      }
      return Fail(fmt::format("invalid character {} looking for beginning of value", QuoteChar(c)));
  }
  literal_pos_ = 1;
  state_ = State::kLiteral;
  return Step::kContinue;
}

// A number ended at a byte that is not part of it.
ValueScanner::Step ValueScanner::NumberEnd(unsigned char c) {
  // At top level the byte is handed back: in "12 " the blank gives kDoneBefore. Inside a container
  // it still has to be processed, as the ']' of [12] both ends the number and closes the array, so
  // it is fed again in kAfterValue. That state never leads back here, so the recursion stays one
  // level deep.
  if (stack_.empty()) return Step::kDoneBefore;
  state_ = State::kAfterValue;
  return Feed(c);
}

// Cases that break reach the offset count at the end. The number cases return NumberEnd directly
// instead, because its nested Feed has already counted the byte, or the byte was not consumed at
// all.
ValueScanner::Step ValueScanner::Feed(unsigned char c) {
  Step step = Step::kContinue;
  switch (state_) {
    case State::kBeginValue:
      if (IsJsonSpace(static_cast<char>(c))) {
        step = started_ ? Step::kContinue : Step::kSkip;
        break;
      }
      step = BeginValue(c);
      break;
    case State::kBeginValueOrEmpty:
      if (IsJsonSpace(static_cast<char>(c))) break;
      if (c == ']') {
        stack_.pop_back();
        step = EndValue();
        break;
      }
      step = BeginValue(c);
      break;
    case State::kBeginKeyOrEmpty:
      if (IsJsonSpace(static_cast<char>(c))) break;
      if (c == '}') {
        stack_.pop_back();
        step = EndValue();
        break;
      }
      [[fallthrough]];
    case State::kBeginKey:
      if (IsJsonSpace(static_cast<char>(c))) break;
      if (c != '"') {
        step = Fail(fmt::format("invalid character {} looking for beginning of object key string",
                                QuoteChar(c)));
        break;
      }
      key_ = true;
      state_ = State::kInString;
      break;
    case State::kInString:
      if (c == '"') {
        // Keys and string values share the string states; key_ decides whether a colon must follow
        // or a value has ended.
        if (key_) {
          key_ = false;
          state_ = State::kAfterKey;
        } else {
          step = EndValue();
        }
      } else if (c == '\\') {
        state_ = State::kInStringEsc;
      } else if (c < 0x20) {
        // Raw control characters are refused, while bytes from 0x80 up pass with no UTF-8 check at
        // this stage.
        step = Fail(fmt::format("invalid character {} in string literal", QuoteChar(c)));
      }
      break;
    case State::kInStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::kInString;
          break;
        case 'u':
          hex_left_ = 4;
          state_ = State::kInStringHex;
          break;
        default:
          step = Fail(fmt::format("invalid character {} in string escape code", QuoteChar(c)));
      }
      break;
    case State::kInStringHex:
      if (!IsHex(c)) {
        step = Fail(
            fmt::format("invalid character {} in \\u hexadecimal character escape", QuoteChar(c)));
        break;
      }
      if (--hex_left_ == 0) state_ = State::kInString;
      break;
    case State::kAfterKey:
      if (IsJsonSpace(static_cast<char>(c))) break;
      if (c != ':') {
        step = Fail(fmt::format("invalid character {} after object key", QuoteChar(c)));
        break;
      }
      state_ = State::kBeginValue;
      break;
    case State::kAfterValue: {
      if (IsJsonSpace(static_cast<char>(c))) break;
      // stack_ is not empty here, because EndValue and NumberEnd enter this state only while a
      // container is open.
      char top = stack_.back();
      if (top == 'o') {
        if (c == ',') {
          state_ = State::kBeginKey;
        } else if (c == '}') {
          stack_.pop_back();
          step = EndValue();
        } else {
          step =
              Fail(fmt::format("invalid character {} after object key:value pair", QuoteChar(c)));
        }
      } else {
        if (c == ',') {
          state_ = State::kBeginValue;
        } else if (c == ']') {
          // Closing a container ends a value of its parent: in [[1]] the first ']' leads back to
          // kAfterValue and the second gives kDone.
          stack_.pop_back();
          step = EndValue();
        } else {
          step = Fail(fmt::format("invalid character {} after array element", QuoteChar(c)));
        }
      }
      break;
    }
    case State::kNeg:
      if (c == '0') {
        state_ = State::kZero;
      } else if (c >= '1' && c <= '9') {
        state_ = State::kInt;
      } else {
        step = Fail(fmt::format("invalid character {} in numeric literal", QuoteChar(c)));
      }
      break;
    case State::kInt:
      if (IsDigit(c)) break;
      [[fallthrough]];
    // Reached from kInt on a non-digit, or with the byte after a leading zero. A digit after that
    // zero ends the number, so 01 stops before the 1, and [01] fails with "after array element".
    case State::kZero:
      if (c == '.') {
        state_ = State::kDot;
      } else if (c == 'e' || c == 'E') {
        state_ = State::kExpMark;
      } else {
        return NumberEnd(c);
      }
      break;
    case State::kDot:
      if (!IsDigit(c)) {
        step = Fail(fmt::format("invalid character {} after decimal point in numeric literal",
                                QuoteChar(c)));
        break;
      }
      state_ = State::kFrac;
      break;
    case State::kFrac:
      if (IsDigit(c)) break;
      if (c == 'e' || c == 'E') {
        state_ = State::kExpMark;
        break;
      }
      return NumberEnd(c);
    case State::kExpMark:
      if (c == '+' || c == '-') {
        state_ = State::kExpSign;
        break;
      }
      // The sign is optional but a digit is not, so 1e and 1e+ are incomplete.
      [[fallthrough]];
    case State::kExpSign:
      if (!IsDigit(c)) {
        step =
            Fail(fmt::format("invalid character {} in exponent of numeric literal", QuoteChar(c)));
        break;
      }
      state_ = State::kExp;
      break;
    case State::kExp:
      if (IsDigit(c)) break;
      return NumberEnd(c);
    case State::kLiteral:
      if (c != static_cast<unsigned char>(literal_[literal_pos_])) {
        step = Fail(fmt::format("invalid character {} in literal {} (expecting '{}')", QuoteChar(c),
                                literal_, literal_[literal_pos_]));
        break;
      }
      // A literal ends on its last letter without looking ahead: truex gives kDone at the e, and
      // the caller has to deal with the x.
      if (++literal_pos_ == literal_.size()) step = EndValue();
      break;
  }
  if (step != Step::kSkip) ++offset_;
  return step;
}

bool ValueScanner::Finish() {
  if (!started_) {
    error_ = ErrEndOfStream();
    return false;
  }
  // A number has no closing byte, so the end of input can complete it, but only where it may stop:
  // 0, 12, 1.5 and 1e3 pass, while -, 1. and 1e do not. Other complete values were already
  // reported through kDone.
  if (stack_.empty()) {
    switch (state_) {
      case State::kZero:
      case State::kInt:
      case State::kFrac:
      case State::kExp:
        return true;
      default:
        break;
    }
  }
  error_ = ErrUnexpectedEnd();
  return false;
}

// With two blanks, 12 and a blank as text, begin is 2 and the blank at index 4 gives kDoneBefore,
// so the span is 2 to 4. What follows the value is not examined.
Result<ValueSpan> FirstValue(std::string_view text) {
  ValueScanner s;
  ValueSpan span;
  bool begun = false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto step = s.Feed(static_cast<unsigned char>(text[i]));
    if (step == ValueScanner::Step::kSkip) continue;
    if (!begun) {
      span.begin = i;
      begun = true;
    }
    switch (step) {
      case ValueScanner::Step::kDone:
        span.end = i + 1;
        return span;
      case ValueScanner::Step::kDoneBefore:
        span.end = i;
        return span;
      case ValueScanner::Step::kError:
        return Fail(s.error());
      default:
        break;
    }
  }
  if (s.Finish()) {
    // Only a number gets here, and it runs to the last byte; a blank after it would have ended it
    // inside the loop.
    span.end = text.size();
    return span;
  }
  return Fail(s.error());
}

Status CheckValue(std::string_view text) {
  auto span = FirstValue(text);
  if (!span) return Fail(span.error());
  // For "12 x" the span ends at 2 and rest is 3, the index of the x in the whole text.
  size_t rest = SkipSpace(text, span->end);
  if (rest != text.size()) {
    return Fail(SyntaxError(fmt::format("invalid character {} after top-level value",
                                        QuoteChar(static_cast<unsigned char>(text[rest]))),
                            rest));
  }
  return Ok();
}

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsJsonSpace(text[pos])) ++pos;
  return pos;
}

// Counts brackets without matching their kinds. At depth 0 a scalar ends before a comma, colon,
// blank or closing bracket, so "12,3" from 0 gives 2. A result equal to pos means no value starts
// there, which the walkers use to stop.
size_t SkipValue(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  size_t depth = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"') {
      // Brackets inside a string must not count. A backslash steps over two bytes so that an
      // escaped quote does not end the string; in cut-off text this can pass the end, hence the
      // min below.
      ++pos;
      while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
      ++pos;
      if (depth == 0) return std::min(pos, text.size());
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return pos;
      if (--depth == 0) return pos + 1;
    } else if (depth == 0 && (c == ',' || c == ':' || IsJsonSpace(c))) {
      return pos;
    }
    ++pos;
  }
  return text.size();
}

namespace {

bool ReadHex4(std::string_view s, size_t pos, uint32_t& out) {
  if (pos + 4 > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < 4; ++i) {
    int v = HexDigitValue(s[pos + i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

std::optional<std::string> DecodeString(std::string_view raw) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view s = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case '"':
        out += '"';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!ReadHex4(s, i + 1, cp)) return std::nullopt;
        // Leaves i on the last hex digit; the loop's own increment moves past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo = 0;
          // A high surrogate needs an escaped low one right behind it. Otherwise just the high
          // half becomes U+FFFD and i stays, so the text that follows is decoded on its own.
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' && ReadHex4(s, i + 3, lo) &&
              lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        utils::AppendUtf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return jsontext::ValidUtf8(out);
}

// Keys are passed raw, with quotes and escapes, so they need DecodeString before a comparison;
// repeated keys are each passed, in text order. The views point into the buffer of raw. A broken
// member ends the walk but still returns true, since the result only tells whether raw opens an
// object.
bool ForEachMember(std::string_view raw,
                   const std::function<void(std::string_view, std::string_view)>& fn) {
  size_t pos = SkipSpace(raw, 0);
  if (pos >= raw.size() || raw[pos] != '{') return false;
  pos = SkipSpace(raw, pos + 1);
  while (pos < raw.size() && raw[pos] != '}') {
    size_t key_end = SkipValue(raw, pos);
    std::string_view key = raw.substr(pos, key_end - pos);
    pos = SkipSpace(raw, key_end);
    if (pos >= raw.size() || raw[pos] != ':') return true;
    pos = SkipSpace(raw, pos + 1);
    size_t value_end = SkipValue(raw, pos);
    if (value_end == pos) return true;
    fn(key, raw.substr(pos, value_end - pos));
    pos = SkipSpace(raw, value_end);
    if (pos < raw.size() && raw[pos] == ',')
      pos = SkipSpace(raw, pos + 1);
    else
      break;
  }
  return true;
}

bool ForEachElement(std::string_view raw, const std::function<void(std::string_view)>& fn) {
  size_t pos = SkipSpace(raw, 0);
  if (pos >= raw.size() || raw[pos] != '[') return false;
  pos = SkipSpace(raw, pos + 1);
  while (pos < raw.size() && raw[pos] != ']' && raw[pos] != '}') {
    size_t end = SkipValue(raw, pos);
    // A missing value, as between two commas, ends the walk, so fn never receives an empty view.
    if (end == pos) break;
    fn(raw.substr(pos, end - pos));
    pos = SkipSpace(raw, end);
    if (pos < raw.size() && raw[pos] == ',')
      pos = SkipSpace(raw, pos + 1);
    else
      break;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  // out may already hold text; only the part appended here is rewritten.
  size_t start = out.size();
  jsontext::AppendJsonString(out, text);
  // The line and paragraph separators are valid JSON but break JavaScript
  // readers; write them escaped.
  for (size_t i = start; i + 2 < out.size();) {
    // In UTF-8 the two separators are E2 80 A8 and E2 80 A9. E2 occurs there only as a lead byte,
    // so a match cannot begin in the middle of another character.
    if (out[i] == '\xE2' && out[i + 1] == '\x80' &&
        (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')) {
      out.replace(i, 3, out[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 6;
    } else {
      ++i;
    }
  }
}

}  // namespace tavix::jsonrpc
