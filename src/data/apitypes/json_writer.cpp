#include "data/apitypes/json_writer.h"

#include <charconv>

#include "data/define/utf8.h"

namespace tavix::models {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

void JsonWriter::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

Status JsonWriter::Double(double v) {
  auto text = FormatFloat(v);
  if (!text) return Fail(text.error());
  out_ += *text;
  return Ok();
}

void JsonWriter::String(std::string_view s) {
  out_ += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [rune, width] = define::DecodeRune(s, i);
      bool invalid = rune == define::kReplacementChar && width == 1;
      if (invalid || rune == 0x2028 || rune == 0x2029) {
        out_.append(s, start, i - start);
        if (invalid) {
          out_ += "\xEF\xBF\xBD";
        } else {
          AppendUnicodeEscape(out_, rune);
        }
        start = i + width;
      }
      i += width;
      continue;
    }
    bool html = options_.escape_html && (c == '<' || c == '>' || c == '&');
    if (c >= 0x20 && c != '"' && c != '\\' && !html) {
      ++i;
      continue;
    }
    out_.append(s, start, i - start);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        AppendUnicodeEscape(out_, c);
    }
    start = ++i;
  }
  out_.append(s, start, s.size() - start);
  out_ += '"';
}

void JsonWriter::Value(const Any& v) {
  if (v.IsNull()) {
    Null();
  } else if (v.IsBool()) {
    Bool(v.AsBool());
  } else if (v.IsNumber()) {
    out_ += v.NumberText();
  } else if (v.IsString()) {
    String(v.AsString());
  } else if (v.IsArray()) {
    out_ += '[';
    bool first = true;
    for (const auto& item : v.AsArray()) {
      if (!first) out_ += ',';
      first = false;
      Value(item);
    }
    out_ += ']';
  } else {
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : v.AsObject()) {
      if (!first) out_ += ',';
      first = false;
      Key(key);
      Value(item);
    }
    out_ += '}';
  }
}

}  // namespace tavix::models
