/*
 * Builds the one-line JSON record of a log entry by hand, piece by piece. Time, level, message and
 * field values are each turned into finished JSON text first and then joined in key order. Entries
 * without fields take a shorter path that gives the same layout without building a map.
 */
#include "frame/logger/log_record.h"

#include <map>

#include "lib/jsontext/json_text.h"
#include "lib/timefmt/civil_time.h"
#include "lib/timefmt/date_time_text.h"

namespace tavix::logger {
namespace {

void AppendDateTime(std::string& out, const timefmt::CivilTime& c) {
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Gives a value as finished JSON text: strings are quoted and escaped, flags and numbers stand
// bare. FormatLogRecord inserts the result unchanged.
std::string FieldJson(const log::FieldValue& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          jsontext::AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          jsontext::AppendJsonNumber(out, v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  jsontext::AppendJsonString(out, text);
  return out;
}

class jsonRecordFormatter : public RecordFormatter {
 public:
  std::string Format(log::Entry& entry) override { return FormatLogRecord(entry); }
};

}  // namespace

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  const timefmt::CivilTime c = timefmt::LocalTime(t);
  std::string out;
  AppendDateTime(out, c);
  // The zeros are dropped from the right: 120000000 nanoseconds give ".12", 5000 give ".000005".
  // The check for 0 also protects the loop, which would otherwise strip all nine digits and call
  // back() on an empty string.
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += timefmt::OffsetText(c.offset);
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const timefmt::CivilTime c = timefmt::LocalTime(t);
  std::string out;
  AppendDateTime(out, c);
  out += timefmt::OffsetText(c.offset);
  return out;
}

std::string FormatLogRecord(const log::Entry& entry) {
  std::string timestamp = Quoted(Rfc3339Nano(entry.time));
  std::string level = Quoted(log::LevelText(entry.level));
  // The keys are written here in the order the map below would give them, so a change to the fixed
  // members has to be made in both places.
  if (entry.fields.empty()) {
    std::string out;
    out.reserve(entry.message.size() + 96);
    out += "{\"@timestamp\":";
    out += timestamp;
    out += ",\"@version\":\"1\",\"level\":";
    out += level;
    out += ",\"message\":";
    jsontext::AppendJsonString(out, entry.message);
    out += ",\"type\":\"log\"}\n";
    return out;
  }
  // The map sorts by byte value, which puts "@" before the letters, and its values are already
  // JSON, hence the inner quotes of "1" and "log".
  std::map<std::string, std::string> members = {{"@timestamp", std::move(timestamp)},
                                                {"@version", "\"1\""},
                                                {"level", std::move(level)},
                                                {"message", Quoted(entry.message)},
                                                {"type", "\"log\""}};
  for (const auto& [key, value] : entry.fields) {
    // A field "level" becomes "fields.level" and leaves the entry's own level intact, while a
    // field "type" overwrites the fixed member.
    bool clashes = key == "@timestamp" || key == "message" || key == "level";
    members[clashes ? "fields." + key : key] = FieldJson(value);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Longer than the opening brace means a member is already there, so a comma is due.
    if (out.size() > 1) out += ',';
    jsontext::AppendJsonString(out, key);
    out += ':';
    out += value;
  }
  out += "}\n";
  return out;
}

std::unique_ptr<RecordFormatter> NewJsonRecordFormatter() {
  return std::make_unique<jsonRecordFormatter>();
}

}  // namespace tavix::logger
