#include "frame/logger/log_record.h"

#include <ctime>
#include <map>

#include "lib/jsontext/json_text.h"

namespace tavix::logger {
namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts Local(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalParts p;
  localtime_r(&secs, &p.tm);
  p.nanos = frac;
  return p;
}

void AppendDateTime(std::string& out, const std::tm& tm) {
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void AppendZone(std::string& out, const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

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
  LocalParts p = Local(t);
  std::string out;
  AppendDateTime(out, p.tm);
  if (p.nanos != 0) {
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  AppendZone(out, p.tm);
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  LocalParts p = Local(t);
  std::string out;
  AppendDateTime(out, p.tm);
  AppendZone(out, p.tm);
  return out;
}

std::string FormatLogRecord(const log::Entry& entry) {
  std::string timestamp = Quoted(Rfc3339Nano(entry.time));
  std::string level = Quoted(log::LevelText(entry.level));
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
  std::map<std::string, std::string> members = {{"@timestamp", std::move(timestamp)},
                                                {"@version", "\"1\""},
                                                {"level", std::move(level)},
                                                {"message", Quoted(entry.message)},
                                                {"type", "\"log\""}};
  for (const auto& [key, value] : entry.fields) {
    bool clashes = key == "@timestamp" || key == "message" || key == "level";
    members[clashes ? "fields." + key : key] = FieldJson(value);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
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
