/*
 * Holds the untyped half of the row mapping: SQL fragments, COPY escaping, and the codecs that
 * bind, scan and write each column type. On the way out, Bind makes a parameter and InsertValue
 * gives its placeholder the needed cast. On the way back, SelectExpr shapes the column and Scan
 * reads its text. The two sides must change together, above all for times, which are sent as text
 * but read as integer microseconds.
 */
#include "data/po/model.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "lib/strings/hex.h"
#include "lib/timefmt/civil_time.h"

namespace tavix::po {

std::string FormatTime(Time t) {
  const timefmt::CivilTime c = timefmt::UtcTime(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.Micros());
}

namespace internal {

std::string SelectExpr(std::string_view name, ColumnKind kind) {
  if (kind == ColumnKind::kTime) {
    // The alias keeps the plain column name on the result, which Table::Scan needs to find the
    // column; without it the field would silently keep its zero value.
    return fmt::format("(extract(epoch from {0}) * 1000000)::bigint AS {0}", name);
  }
  return std::string(name);
}

std::string InsertValue(std::string_view name, ColumnKind kind, size_t n) {
  // Tested before the general time case: a zero time binds NULL, and COALESCE turns that into
  // now(). `deleted_at` takes the plain cast below, so its NULL survives and the row stays live.
  if (name == "created_at" || name == "updated_at") {
    return fmt::format("COALESCE(${}::timestamptz, now())", n);
  }
  if (kind == ColumnKind::kTime) return fmt::format("${}::timestamptz", n);
  // Placeholders count from 1; callers push the parameter first and pass the new size as `n`.
  return fmt::format("${}", n);
}

void AppendCopyField(std::string& out, const db::Param& p) {
  if (p.IsNull()) {
    // Cannot be confused with a text of the same two characters, whose backslash is doubled below.
    out += "\\N";
    return;
  }
  const std::string& v = p.Wire();
  if (p.IsBinary()) {
    // Writes two backslashes and an x; COPY reads the pair as one, leaving the \x that starts
    // hexadecimal bytea input. Bytes 01 20 become \\x0120.
    out += "\\\\x";
    strings::AppendHex(out, v);
    return;
  }
  // The bytes between two escapes are copied as one run.
  size_t run = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string_view escape;
    switch (v[i]) {
      case '\\':
        escape = "\\\\";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        // Continues the loop, not the switch, so an ordinary byte stays in the pending run.
        continue;
    }
    // For a, tab, b the tab at i = 1 flushes "a", adds the escape and sets run to 2; the append
    // after the loop then adds "b".
    out.append(v, run, i - run);
    out += escape;
    run = i + 1;
  }
  // When the text ends in an escaped byte, `run` equals its size and this appends nothing.
  out.append(v, run);
}

}  // namespace internal

namespace codec {
namespace {

Error JsonError(std::string_view what, const std::exception& e) {
  return Error::Newf("{}: {}", what, e.what());
}

}  // namespace

Result<db::Param> Bind(const std::string& v) { return db::Param(v); }
Result<db::Param> Bind(int64_t v) { return db::Param(v); }
Result<db::Param> Bind(const db::CipherText& v) { return v.Value(); }

Result<db::Param> Bind(const Strs& v) {
  // JSON null rather than SQL NULL; an empty list is "[]" and so stays distinct from an absent
  // one.
  if (!v) return db::Param("null");
  nlohmann::json j = *v;
  return db::Param(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<db::Param> Bind(const std::optional<db::EncryptData>& v) {
  // Unlike the text list, an absent value here is a true SQL NULL.
  if (!v) return db::Param();
  return db::Param(v->ToJson());
}

Result<db::Param> Bind(Time v) {
  if (v == Time{}) return db::Param();
  return db::Param(FormatTime(v));
}

Result<db::Param> Bind(const std::optional<Time>& v) {
  if (!v) return db::Param();
  // Only absence gives NULL: a present zero time is bound as 1970-01-01T00:00:00.000000Z.
  return db::Param(FormatTime(*v));
}

Status Scan(std::string& out, const std::optional<std::string>& v) {
  // NULL and the empty text become the same value, so the difference is lost once read.
  out = v.value_or(std::string());
  return Ok();
}

Status Scan(int64_t& out, const std::optional<std::string>& v) {
  out = 0;
  if (!v || v->empty()) return Ok();
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // The whole text must be a number in range. "12x" fails because parsing stops before the end,
  // though `out` already holds 12, so the output is not to be used after a failure.
  if (ec != std::errc() || p != v->data() + v->size()) {
    return Failf("converting {:?} to an integer", *v);
  }
  return Ok();
}

Status Scan(db::CipherText& out, const std::optional<std::string>& v) {
  auto c = db::CipherText::Scan(v);
  if (!c) return Fail(c.error());
  out = std::move(*c);
  return Ok();
}

Status Scan(Strs& out, const std::optional<std::string>& v) {
  out.reset();
  if (!v) return Ok();
  try {
    auto j = nlohmann::json::parse(*v);
    if (j.is_null()) return Ok();
    // Throws when an element is not a text, so "[1]" is an error and not an empty list.
    out = j.get<std::vector<std::string>>();
    return Ok();
  } catch (const std::exception& e) {
    return Fail(JsonError("reading a text list", e));
  }
}

Status Scan(std::optional<db::EncryptData>& out, const std::optional<std::string>& v) {
  out.reset();
  if (!v) return Ok();
  auto d = db::EncryptData::Parse(*v);
  if (!d) return Fail(d.error());
  out = std::move(*d);
  return Ok();
}

Status Scan(Time& out, const std::optional<std::string>& v) {
  // Relies on SelectExpr having turned the column into microseconds: "1500000" is 1.5 seconds
  // after the epoch, while a raw timestamp text fails in the integer scan.
  int64_t micros = 0;
  if (auto s = Scan(micros, v); !s) return s;
  out = Time(std::chrono::microseconds(micros));
  return Ok();
}

Status Scan(std::optional<Time>& out, const std::optional<std::string>& v) {
  out.reset();
  // NULL must be caught here, because the plain time scan reads it as the epoch and a live row
  // would then look deleted.
  if (!v) return Ok();
  Time t;
  if (auto s = Scan(t, v); !s) return s;
  out = t;
  return Ok();
}

Result<db::Param> Bind(const ImportOptions& v) { return db::Param(v.ToJson()); }

Status Scan(ImportOptions& out, const std::optional<std::string>& v) {
  // Cleared first, so neither NULL nor a parse error leaves options from an earlier use in place.
  out = ImportOptions{};
  if (!v) return Ok();
  auto o = ImportOptions::Parse(*v);
  if (!o) return Fail(o.error());
  out = std::move(*o);
  return Ok();
}

void Json(nlohmann::ordered_json& j, std::string_view key, const ImportOptions& v) {
  // Parsed again so that the options are nested as an object, not as a quoted text; the ordered
  // type keeps ToJson's key order.
  j[std::string(key)] = nlohmann::ordered_json::parse(v.ToJson());
}

void Json(nlohmann::ordered_json& j, std::string_view key, const std::string& v) {
  j[std::string(key)] = v;
}
void Json(nlohmann::ordered_json& j, std::string_view key, int64_t v) { j[std::string(key)] = v; }
void Json(nlohmann::ordered_json& j, std::string_view key, const db::CipherText& v) {
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  if (v.Data) {
    c["Data"] = *v.Data;
  } else {
    // Keeps an absent text, written as null, apart from an empty one, written as "".
    c["Data"] = nullptr;
  }
  j[std::string(key)] = std::move(c);
}
void Json(nlohmann::ordered_json& j, std::string_view key, const Strs& v) {
  if (v) {
    j[std::string(key)] = *v;
  } else {
    j[std::string(key)] = nullptr;
  }
}
void Json(nlohmann::ordered_json& j, std::string_view key,
          const std::optional<db::EncryptData>& v) {
  if (!v) {
    j[std::string(key)] = nullptr;
    return;
  }
  nlohmann::ordered_json d;
  d["order"] = v->order;
  d["hexs"] = v->hexs;
  j[std::string(key)] = std::move(d);
}
void Json(nlohmann::ordered_json& j, std::string_view key, Time v) {
  // A zero time is written as the 1970 epoch here, although Bind would send it as NULL.
  j[std::string(key)] = FormatTime(v);
}
void Json(nlohmann::ordered_json& j, std::string_view key, const std::optional<Time>& v) {
  if (v) {
    j[std::string(key)] = FormatTime(*v);
  } else {
    j[std::string(key)] = nullptr;
  }
}

}  // namespace codec

namespace {

void AppendArrayItem(std::string& out, std::string_view item) {
  out += '"';
  for (char c : item) {
    // Every item is quoted, so commas, braces, empty texts and the word NULL stay plain data; only
    // quotes and backslashes need a backslash inside.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

db::Param TextArray(std::span<const std::string> items) {
  // No items give "{}", a valid empty array that `= ANY` matches with no row. Order and duplicates
  // are kept.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendArrayItem(out, items[i]);
  }
  out += '}';
  return db::Param(std::move(out));
}

db::Param IntArray(std::span<const int64_t> items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // Digits and a minus sign need no quoting: 3 and -1 give {3,-1}.
    out += std::to_string(items[i]);
  }
  out += '}';
  return db::Param(std::move(out));
}

}  // namespace tavix::po
