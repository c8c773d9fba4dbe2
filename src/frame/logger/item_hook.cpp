/*
 * Connects loggers to their files through two hooks that work on the same entry in turn. One
 * rewrites the message in place, the other formats the entry and hands the bytes to a rotating
 * file. The masking hook therefore has to run first: a writing hook placed before it would store
 * the message unmasked.
 */
#include "frame/logger/item_hook.h"

#include <mutex>

#include "lib/mask/sensitive_protector.h"

namespace tavix::logger {

namespace {

class itemHook : public log::Hook {
 public:
  itemHook(std::unique_ptr<RotatingFileWriter> writer, std::vector<log::Level> levels,
           std::unique_ptr<RecordFormatter> formatter)
      : writer_(std::move(writer)), levels_(std::move(levels)), formatter_(std::move(formatter)) {}

  std::vector<log::Level> Levels() const override { return levels_; }

  Status Fire(log::Entry& entry) override {
    // One hook object serves several loggers, so entries can arrive from different threads; the
    // lock keeps one record from mixing with another.
    std::lock_guard lock(mu_);
    return writer_->Write(formatter_->Format(entry));
  }

 private:
  std::mutex mu_;  // serialises formatting and writing of this item's entries
  std::unique_ptr<RotatingFileWriter> writer_;
  const std::vector<log::Level> levels_;
  std::unique_ptr<RecordFormatter> formatter_;
};

class maskHook : public log::Hook {
 public:
  maskHook(std::shared_ptr<mask::SensitiveProtector> protector, std::vector<log::Level> levels)
      : protector_(std::move(protector)), levels_(std::move(levels)) {}

  std::vector<log::Level> Levels() const override { return levels_; }

  Status Fire(log::Entry& entry) override {
    // Replaces the message in the shared entry, so the hooks that run later see only the masked
    // text. The entry's fields are left as they are.
    entry.message = protector_->ProtectLog(entry.message);
    return Ok();
  }

 private:
  std::shared_ptr<mask::SensitiveProtector> protector_;
  const std::vector<log::Level> levels_;
};

}  // namespace

std::shared_ptr<log::Hook> NewItemHook(std::unique_ptr<RotatingFileWriter> writer,
                                       std::vector<log::Level> levels,
                                       std::unique_ptr<RecordFormatter> formatter) {
  return std::make_shared<itemHook>(std::move(writer), std::move(levels), std::move(formatter));
}

std::shared_ptr<log::Hook> NewMaskHook(std::shared_ptr<mask::SensitiveProtector> protector,
                                       std::vector<log::Level> levels) {
  return std::make_shared<maskHook>(std::move(protector), std::move(levels));
}

}  // namespace tavix::logger
