// The two settings records the directory service keeps in memory. Each is an
// immutable shared value, replaced whole under the lock, so a reader never
// sees a record another task is still changing; readers copy what they get.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "data/directory/settings.h"

namespace tavix::directory {

template <typename T>
class CachedRecord {
 public:
  // The held record and the generation it was read at.
  struct Snapshot {
    std::shared_ptr<const T> record;
    uint64_t generation = 0;
  };

  Snapshot Get() const {
    std::lock_guard lock(mu_);
    return {record_, generation_};
  }
  void Set(T record) {
    auto fresh = std::make_shared<const T>(std::move(record));
    std::lock_guard lock(mu_);
    record_ = std::move(fresh);
    ++generation_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    record_.reset();
    ++generation_;
  }
  // Sets the record read from the store only when nothing set or cleared it
  // since `generation`, so a slow first reader never puts back a record that
  // a writer has replaced meanwhile. Answers the record now held.
  std::shared_ptr<const T> SetIfUnchanged(T record, uint64_t generation) {
    auto fresh = std::make_shared<const T>(std::move(record));
    std::lock_guard lock(mu_);
    if (generation_ == generation) {
      record_ = fresh;
      ++generation_;
      return fresh;
    }
    return record_ ? record_ : fresh;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> record_;  // guarded by mu_
  uint64_t generation_ = 0;          // guarded by mu_
};

}  // namespace tavix::directory
