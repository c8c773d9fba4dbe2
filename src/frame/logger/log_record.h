// The JSON record of one log entry, as written to the item files.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/log/logger.h"

namespace tavix::logger {

// Local time in RFC 3339 with up to nine fraction digits (trailing zeros
// dropped) and the zone as "Z" or "+hh:mm".
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);
// Local time in RFC 3339 with whole seconds.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// One JSON object and a newline, keys in ascending byte order: "@timestamp",
// "@version" "1", "level", "message", "type" "log" and the entry's fields. A
// field "@version" or "type" replaces the fixed value; fields "@timestamp",
// "message" and "level" are written as "fields.<name>".
std::string FormatLogRecord(const log::Entry& entry);

// Turns an entry into the bytes of its record.
class RecordFormatter {
 public:
  virtual ~RecordFormatter() = default;
  virtual std::string Format(log::Entry& entry) = 0;
};

// Writes the record of the entry as it stands; the message was masked
// before, once for every item (see NewMaskHook).
std::unique_ptr<RecordFormatter> NewJsonRecordFormatter();

}  // namespace tavix::logger
