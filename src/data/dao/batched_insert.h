// Groups concurrent single-row inserts into batches. Each caller hands in its
// row and waits for its own outcome; rows that arrive while batches are being
// written make up the next batch. A batch is written all or nothing; when it
// fails, its rows are written again one by one, so a bad row fails alone.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::dao {

template <typename Row>
class BatchedInsert {
 public:
  // Writes every row or none (and then leaves the rows as they were).
  using WriteBatch = std::function<Status(std::span<Row* const>)>;
  using WriteOne = std::function<Status(Row&)>;

  BatchedInsert(WriteBatch batch, WriteOne one, size_t max_batch, int max_writers)
      : write_batch_(std::move(batch)),
        write_one_(std::move(one)),
        max_batch_(std::max<size_t>(1, max_batch)),
        max_writers_(std::max(1, max_writers)) {}

  Status Insert(Row& row) {
    Pending me{&row, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    while (!me.result) {
      // The first writer takes whatever has queued; further writers join
      // only once a fair share of a batch is waiting, so rows that arrive
      // while a batch is under way are not written in small pieces.
      bool write = !queue_.empty() &&
                   (writers_ == 0 || (writers_ < max_writers_ && queue_.size() >= JoinAt()));
      if (!write) {
        cv_.wait(lock);
        continue;
      }
      size_t n = std::min(max_batch_, queue_.size());
      std::vector<Pending*> batch(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      ++writers_;
      lock.unlock();
      std::vector<Status> results = Write(batch);
      lock.lock();
      --writers_;
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
      cv_.notify_all();
    }
    return *me.result;
  }

 private:
  struct Pending {
    Row* row;
    std::optional<Status> result;  // guarded by mu_
  };

  size_t JoinAt() const { return std::max<size_t>(1, max_batch_ / 8); }

  std::vector<Status> Write(const std::vector<Pending*>& batch) {
    std::vector<Row*> rows;
    rows.reserve(batch.size());
    for (auto* p : batch) rows.push_back(p->row);
    if (rows.size() > 1) {
      if (write_batch_(rows)) return std::vector<Status>(rows.size(), Ok());
    }
    std::vector<Status> out;
    out.reserve(rows.size());
    for (Row* r : rows) out.push_back(write_one_(*r));
    return out;
  }

  const WriteBatch write_batch_;
  const WriteOne write_one_;
  const size_t max_batch_;
  const int max_writers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending*> queue_;  // guarded by mu_
  int writers_ = 0;             // guarded by mu_
};

}  // namespace tavix::dao
