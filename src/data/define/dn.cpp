/*
 * Parses distinguished names in one scan from left to right, and tests subtrees and writes names
 * back on top of the parsed pairs. ParseRelativeNames does the main work: a Token gathers the
 * characters of the current type or value, the first "=" of a pair or a separator empties it, and
 * finished pairs are grouped by relative name. ParseDistinguishedName flattens these groups,
 * DnInside compares them, and DnEscaped goes the other way, from pairs to text.
 */
#include "data/define/dn.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>
#include <utility>

#include "lib/jsontext/utf8.h"
#include "lib/strings/hex.h"

namespace tavix::define {
namespace {

// The content octets of one BER element (tag, length, content); the element
// must fill the whole input.
Result<std::string> BerContent(std::string_view ber) {
  size_t pos = 0;
  if (ber.empty()) return Fail("failed to decode BER packet: empty input");
  // Tag: one byte, or a high tag number continued while bit 8 is set.
  if ((static_cast<unsigned char>(ber[pos++]) & 0x1F) == 0x1F) {
    while (pos < ber.size() && (static_cast<unsigned char>(ber[pos]) & 0x80)) ++pos;
    if (pos >= ber.size()) return Fail("failed to decode BER packet: truncated tag");
    ++pos;
  }
  if (pos >= ber.size()) return Fail("failed to decode BER packet: missing length");
  auto first = static_cast<unsigned char>(ber[pos++]);
  size_t length = first;
  // Long form: the low seven bits say how many length bytes follow, highest first, so 82 01 00
  // means 256. A count of 0 (indefinite length) is refused, and at most four bytes keep the value
  // within size_t.
  if (first & 0x80) {
    size_t count = first & 0x7F;
    if (count == 0 || count > 4) return Fail("failed to decode BER packet: unsupported length");
    if (pos + count > ber.size()) return Fail("failed to decode BER packet: truncated length");
    length = 0;
    for (size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(ber[pos++]);
  }
  // Refuses both missing content and extra bytes: 04 02 61 62 passes with the content "ab", and
  // one byte more or less fails.
  if (ber.size() - pos != length) return Fail("failed to decode BER packet: length mismatch");
  return std::string(ber.substr(pos));
}

bool IsEscapable(char c) {
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '+':
    case ',':
    case ';':
    case '<':
    case '=':
    case '>':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Collects the characters of one type or value, dropping unescaped leading
// and trailing spaces.
class Token {
 public:
  // Spaces after the first character are stored but counted, because only Take knows whether they
  // ended the text. Any other character resets the count, so "a b  " keeps its inner space and
  // loses the last two.
  void Add(char c, bool escaped) {
    if (!escaped && c == ' ') {
      if (text_.empty()) return;
      ++trailing_spaces_;
    } else {
      trailing_spaces_ = 0;
    }
    text_ += c;
  }
  // Decoded bytes count as text, so a space written as \20 survives at either end.
  void AddRaw(std::string_view s) {
    text_ += s;
    trailing_spaces_ = 0;
  }
  bool empty() const { return text_.empty(); }
  std::string Take() {
    std::string s = text_.substr(0, text_.size() - trailing_spaces_);
    text_.clear();
    trailing_spaces_ = 0;
    return s;
  }

 private:
  std::string text_;
  size_t trailing_spaces_ = 0;
};

}  // namespace

Result<std::vector<std::vector<DnPair>>> ParseRelativeNames(std::string_view dn) {
  std::vector<std::vector<DnPair>> names;
  std::vector<DnPair> pairs;  // of the relative name being read
  Token token;
  std::string type;
  bool have_type = false;  // the pair's "=" was seen
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\') {
      if (i + 1 >= dn.size()) return Fail("got corrupted escaped character");
      char next = dn[i + 1];
      // No escapable character is a hexadecimal digit, so testing for this form first cannot
      // swallow a two-digit escape.
      if (IsEscapable(next)) {
        token.Add(next, true);
        ++i;
        continue;
      }
      if (i + 2 >= dn.size()) return Fail("got corrupted escaped character");
      auto byte = strings::HexDecode(dn.substr(i + 1, 2));
      if (!byte) return Failf("failed to decode escaped character: {}", dn.substr(i + 1, 2));
      token.AddRaw(*byte);
      // Stops on the second digit; the loop's own step moves past it.
      i += 2;
    } else if (c == '=' && !have_type) {
      // Only the first "=" of a pair ends the type. Later ones belong to the value: "CN=a=b" gives
      // "a=b".
      type = token.Take();
      have_type = true;
      if (i + 1 < dn.size() && dn[i + 1] == '#') {
        size_t start = i + 2;
        size_t end = dn.find_first_of(",+;", start);
        if (end == std::string_view::npos) end = dn.size();
        auto raw = strings::HexDecode(dn.substr(start, end - start));
        if (!raw) return Fail("failed to decode BER encoding: invalid hexadecimal text");
        auto content = BerContent(*raw);
        if (!content) return Fail(content.error());
        token.AddRaw(*content);
        // Leaves i on the last digit, so that the next round sees the separator and closes the
        // pair.
        i = end - 1;
      }
    } else if (c == ',' || c == '+' || c == ';') {
      // The type must not be empty but the value may be: "CN=,DC=x" parses, "=a,DC=x" fails.
      if (!have_type || type.empty()) return Fail("incomplete type, value pair");
      pairs.push_back({std::move(type), token.Take()});
      type.clear();
      have_type = false;
      // A "+" leaves the relative name open: "CN=a+UID=1,DC=x" gives one group of two pairs and
      // one of a single pair.
      if (c != '+') names.push_back(std::exchange(pairs, {}));
    } else {
      token.Add(c, false);
    }
  }
  // The last pair has no separator after it to close it, so it is finished here.
  if (have_type || !token.empty()) {
    if (!have_type || type.empty()) return Fail("DN ended with incomplete type, value pair");
    pairs.push_back({std::move(type), token.Take()});
  }
  if (!pairs.empty()) names.push_back(std::move(pairs));
  return names;
}

Result<std::vector<DnPair>> ParseDistinguishedName(std::string_view dn) {
  auto names = ParseRelativeNames(dn);
  if (!names) return Fail(names.error());
  std::vector<DnPair> pairs;
  for (auto& name : *names) {
    for (auto& pair : name) pairs.push_back(std::move(pair));
  }
  return pairs;
}

bool DnInside(std::string_view dn, std::string_view unit) {
  auto entry = ParseRelativeNames(dn);
  auto scope = ParseRelativeNames(unit);
  if (!entry || !scope || scope->empty() || scope->size() > entry->size()) return false;
  // One relative name in a comparable form: lower-case types, pairs sorted.
  auto normal = [](std::vector<DnPair> name) {
    for (auto& pair : name) {
      for (char& ch : pair.type)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // Sorting makes the order around "+" irrelevant. Values keep their case, so they must match
    // exactly.
    std::sort(name.begin(), name.end(), [](const DnPair& a, const DnPair& b) {
      return std::tie(a.type, a.value) < std::tie(b.type, b.value);
    });
    return name;
  };
  // Lines the two lists up at their ends: with four names in the entry and two in the unit, entry
  // names 2 and 3 meet unit names 0 and 1.
  const size_t offset = entry->size() - scope->size();
  for (size_t i = 0; i < scope->size(); ++i) {
    if (normal((*entry)[offset + i]) != normal((*scope)[i])) return false;
  }
  return true;
}

std::string DnEscaped(const std::vector<DnPair>& pairs) {
  std::string out;
  for (size_t n = 0; n < pairs.size(); ++n) {
    if (n > 0) out += ',';
    out += pairs[n].type;
    out += '=';
    const std::string& v = pairs[n].value;
    for (size_t i = 0; i < v.size();) {
      auto [rune, width] = jsontext::DecodeRune(v, i);
      switch (rune) {
        case ',':
        case ';':
        case '"':
        case '<':
        case '>':
        case '+':
        case '\\':
          out += '\\';
          break;
        default:
          break;
      }
      jsontext::AppendUtf8(out, rune);
      i += width;
    }
  }
  return out;
}

}  // namespace tavix::define
