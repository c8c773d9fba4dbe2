// One task's read of the directory, handed over a page at a time while the
// read goes on behind on a thread of its own, never more than a few pages
// ahead: the task holds a page, not the directory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "data/platform/transfer.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::directory {

class RecordCursor {
 public:
  // Takes the records of the read as they are made; fails once the cursor
  // is stopped, which ends the read.
  using Sink = std::function<Status(std::vector<model::ImportUserDTO>& records)>;
  // The read itself: hands every record to the sink, in order.
  using Reader = std::function<Status(const Sink& sink)>;

  struct Page {
    std::vector<model::ImportUserDTO> users;
    bool last = false;  // nothing follows it
  };

  // Starts the read; pages hold `page_size` records (the last one fewer),
  // at most `pages_ahead` (at least 2) of them waiting.
  RecordCursor(Reader read, size_t page_size, size_t pages_ahead);
  // Stops the read at its next page and waits for it.
  ~RecordCursor();
  RecordCursor(const RecordCursor&) = delete;
  RecordCursor& operator=(const RecordCursor&) = delete;

  // The next page, once it is known whether another follows; the read's
  // failure once it failed, and the context's once it is done.
  Result<Page> Next(const Context& ctx);
  // The number of the page Next answers next, from 0.
  int64_t NextPageNum();

 private:
  void Run(const Reader& read);
  // Moves full pages of `filling_` (all of it with `flush`) to the waiting
  // pages, waiting for room; fails once stopped.
  Status Hand(bool flush);

  const size_t page_size_;
  const size_t pages_ahead_;
  std::vector<model::ImportUserDTO> filling_;  // the reader thread's own

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<model::ImportUserDTO>> ready_;  // guarded by mu_
  std::optional<Error> failure_;                         // guarded by mu_
  bool done_ = false;                                    // guarded by mu_
  bool stop_ = false;                                    // guarded by mu_
  int64_t next_page_ = 0;                                // guarded by mu_

  std::jthread reader_;  // last: started once the rest is built, joined first
};

}  // namespace tavix::directory
