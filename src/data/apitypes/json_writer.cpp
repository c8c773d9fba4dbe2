/*
 * Appends JSON text piece by piece to one growing buffer; apart from the commas that Value puts
 * inside arrays and objects, separators are left to the caller.
 */
#include "data/apitypes/json_writer.h"

#include <charconv>

#include "lib/jsontext/json_text.h"

namespace tavix::models {

void JsonWriter::Int(int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

Status JsonWriter::Double(double v) {
  auto text = FormatFloat(v);
  // On failure nothing has been appended yet.
  if (!text) return Fail(text.error());
  out_ += *text;
  return Ok();
}

void JsonWriter::String(std::string_view s) {
  jsontext::AppendJsonString(out_, s,
                             {.escape_html = options_.escape_html,
                              .escape_replacement = false,
                              .escape_line_separators = true});
}

void JsonWriter::Value(const Any& v) {
  if (v.IsNull()) {
    Null();
  } else if (v.IsBool()) {
    Bool(v.AsBool());
  } else if (v.IsNumber()) {
    // The number's own text is copied, with no detour through a double that could round it.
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
