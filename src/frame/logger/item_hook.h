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

// Masks the message of the entries of `levels` without writing them: for the
// entries that no item takes, so their copy on standard output is masked too.
// The protector may be shared between hooks; it is used under its own lock.
class SharedProtector;
std::shared_ptr<SharedProtector> NewSharedProtector(
    std::unique_ptr<mask::SensitiveProtector> protector);
std::shared_ptr<log::Hook> NewMaskHook(std::shared_ptr<SharedProtector> protector,
                                       std::vector<log::Level> levels);

}  // namespace tavix::logger
