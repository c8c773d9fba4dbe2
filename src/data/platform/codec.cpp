/*
 * Converts times, byte strings and text maps between their record types and JSON. The writers emit
 * text or an object, and the readers check the JSON kind before they convert. A JSON null leaves
 * the target as it was, and a failed read does too, because the readers assign only after the
 * whole value has converted.
 */
#include "data/platform/codec.h"

#include "lib/strings/base64.h"

namespace tavix::model {

Result<Time> Time::Parse(std::string_view text) {
  // The form is checked first, so the result does not depend on what else DateTime::Parse may
  // accept.
  if (!models::DateTime::IsRFC3339(text)) {
    return Failf("parsing time \"{}\" as RFC 3339 failed", text);
  }
  auto t = models::DateTime::Parse(text);
  if (!t) return Fail(t.error());
  return Time{*t};
}

std::string Time::String() const {
  // The API form has exactly three fraction digits; keep its date and time of
  // day and its zone, and put the trimmed fraction in between.
  std::string api = value.String();
  const size_t dot = api.find('.');
  std::string out = api.substr(0, dot);
  if (int32_t nanos = value.Nanos(); nanos != 0) {
    // Adding 1000000000 keeps leading zeros: 5000000 ns becomes "1005000000", then "005000000"
    // without the first digit, and "005" once trimmed.
    std::string digits = std::to_string(1000000000 + nanos).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // Skips the dot and its three digits, so ".250+02:00" leaves "+02:00".
  out += api.substr(dot + 4);
  return out;
}

Status Write(models::JsonWriter& w, const Time& t) {
  w.String(t.String());
  return Ok();
}

Status Read(const models::Any& v, Time& t, const models::ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Failf("cannot read {} into a time field", v.KindName());
  auto parsed = Time::Parse(v.AsString());
  if (!parsed) return Fail(parsed.error());
  t = *parsed;
  return Ok();
}

Status Write(models::JsonWriter& w, const Bytes& b) {
  w.String(strings::Base64Encode(b.data));
  return Ok();
}

Status Read(const models::Any& v, Bytes& b, const models::ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Failf("cannot read {} into a bytes field", v.KindName());
  auto data = strings::Base64Decode(v.AsString());
  if (!data) return Fail("illegal base64 data in a bytes field");
  b.data = std::move(*data);
  return Ok();
}

}  // namespace tavix::model

namespace tavix::utils {

Status Write(models::JsonWriter& w, const Meta& m) {
  w.Raw('{');
  bool first = true;
  for (const auto& [key, text] : m.values()) {
    if (!first) w.Raw(',');
    first = false;
    w.Key(key);
    w.String(text);
  }
  w.Raw('}');
  return Ok();
}

Status Read(const models::Any& v, Meta& m, const models::ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Failf("cannot read {} into a text map", v.KindName());
  // Filled apart from m, so a non-text item halfway through does not leave m partly replaced.
  Meta out;
  for (const auto& [key, item] : v.AsObject()) {
    if (!item.IsString()) return Failf("cannot read {} into the text of {}", item.KindName(), key);
    out.Set(key, item.AsString());
  }
  m = std::move(out);
  return Ok();
}

}  // namespace tavix::utils
