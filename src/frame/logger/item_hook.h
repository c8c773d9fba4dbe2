// The hooks through which the application loggers reach their log items.
#pragma once

#include <memory>
#include <vector>

#include "frame/logger/log_record.h"
#include "frame/logger/rotating_file.h"
#include "lib/log/logger.h"

namespace tavix::mask {
class SensitiveProtector;
}

namespace tavix::logger {

// Writes the entries of `levels` as records into one item file, one entry at
// a time. Entries of other levels are not asked for, so they are neither
// formatted nor masked by this item.
std::shared_ptr<log::Hook> NewItemHook(std::unique_ptr<RotatingFileWriter> writer,
                                       std::vector<log::Level> levels,
                                       std::unique_ptr<RecordFormatter> formatter);

// Masks the message of the entries of `levels` in place without writing
// them. Attached before every other hook, it masks each entry once for all
// that write it: the items and the text copy on standard output.
std::shared_ptr<log::Hook> NewMaskHook(std::shared_ptr<mask::SensitiveProtector> protector,
                                       std::vector<log::Level> levels);

}  // namespace tavix::logger
