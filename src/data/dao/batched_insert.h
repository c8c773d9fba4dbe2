// Groups concurrent single-row inserts into batches. Each caller hands in its
// row and waits for its own outcome; rows that arrive while batches are being
// written make up the next batch. Up to `max_writers` batches are written at
// the same time, so their commits overlap and the server can flush them
// together. A batch is written all or nothing; when it fails, its rows are
// written again one by one, so a bad row fails alone.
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

  // `on_queued`, when given, is told the number of rows waiting each time a
  // row joins them (under the batcher's lock: it must not call back).
  BatchedInsert(WriteBatch batch, WriteOne one, size_t max_batch, int max_writers,
                std::function<void(size_t waiting)> on_queued = nullptr)
      : write_batch_(std::move(batch)),
        write_one_(std::move(one)),
        on_queued_(std::move(on_queued)),
        max_batch_(std::max<size_t>(1, max_batch)),
        max_writers_(std::max(1, max_writers)) {}

  Status Insert(Row& row) {
    Pending me{&row, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    if (on_queued_) on_queued_(queue_.size());
    while (!me.result) {
      // Whoever finds rows waiting and a writer's place free writes them:
      // the batch then holds every row that queued while the others wrote.
      if (queue_.empty() || writers_ >= max_writers_) {
        cv_.wait(lock);
        continue;
      }
      size_t n = std::min(max_batch_, queue_.size());
      std::vector<Pending*> batch(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      ++writers_;
      lock.unlock();
      std::vector<Row*> rows;
      rows.reserve(batch.size());
      for (auto* p : batch) rows.push_back(p->row);
      std::vector<Status> results = Write(rows);
      lock.lock();
      --writers_;
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
      lock.unlock();
      cv_.notify_all();
      lock.lock();
    }
    return *me.result;
  }

  // Writes rows the caller already holds together (a page of a fetch), in
  // statements of up to `max_batch` rows, on the caller's thread; the outcome
  // of each row, in order, as Insert would give it.
  std::vector<Status> InsertAll(std::span<Row> rows) {
    std::vector<Status> out;
    out.reserve(rows.size());
    std::vector<Row*> batch;
    for (size_t at = 0; at < rows.size(); at += max_batch_) {
      size_t n = std::min(max_batch_, rows.size() - at);
      batch.clear();
      for (size_t i = 0; i < n; ++i) batch.push_back(&rows[at + i]);
      for (auto& s : Write(batch)) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  struct Pending {
    Row* row;
    std::optional<Status> result;  // guarded by mu_
  };

  std::vector<Status> Write(const std::vector<Row*>& rows) {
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
  const std::function<void(size_t)> on_queued_;
  const size_t max_batch_;
  const int max_writers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending*> queue_;  // guarded by mu_
  int writers_ = 0;             // guarded by mu_
};

}  // namespace tavix::dao
