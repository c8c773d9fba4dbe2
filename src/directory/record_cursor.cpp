/*
 * Turns a reader that pushes records into pages that a caller pulls. The reader runs through
 * `Run`, whose sink gathers records in `filling_`, and `Hand` cuts them into pages queued in
 * `ready_`. A full queue holds the reader back until `Next` takes a page. `mu_` guards the queue
 * and the end, stop and failure state, while `filling_` is touched by the reader's side alone and
 * needs no lock.
 */
#include "directory/record_cursor.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace tavix::directory {
namespace {

// How often a caller waiting for a page looks at its context.
constexpr auto kContextPoll = std::chrono::milliseconds(50);

}  // namespace

// At least two pages ahead: `Next` waits for a second page before it gives out the first, so with
// room for one both sides would wait forever.
RecordCursor::RecordCursor(Reader read, size_t page_size, size_t pages_ahead)
    : page_size_(std::max<size_t>(1, page_size)),
      pages_ahead_(std::max<size_t>(2, pages_ahead)),
      reader_([this, read = std::move(read)] { Run(read); }) {}

RecordCursor::~RecordCursor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
}

void RecordCursor::Run(const Reader& read) {
  const Sink sink = [this](std::vector<model::ImportUserDTO>& records) -> Status {
    if (filling_.empty()) {
      filling_ = std::move(records);
    } else {
      filling_.insert(filling_.end(), std::make_move_iterator(records.begin()),
                      std::make_move_iterator(records.end()));
    }
    records.clear();
    return Hand(false);
  };
  Status read_status = read(sink);
  // Only a read that succeeded flushes its short last page; after a failure the remainder is
  // dropped.
  if (read_status) read_status = Hand(true);
  filling_.clear();
  std::lock_guard lock(mu_);
  if (!read_status) failure_ = read_status.error();
  done_ = true;
  changed_.notify_all();
}

Status RecordCursor::Hand(bool flush) {
  // With a page size of 100 and 250 records, two pages go out and 50 stay for the next call or the
  // flush.
  while (filling_.size() >= page_size_ || (flush && !filling_.empty())) {
    std::vector<model::ImportUserDTO> page;
    if (filling_.size() <= page_size_) {
      page = std::move(filling_);
      filling_.clear();
    } else {
      const auto cut = filling_.begin() + static_cast<std::ptrdiff_t>(page_size_);
      page.assign(std::make_move_iterator(filling_.begin()), std::make_move_iterator(cut));
      filling_.erase(filling_.begin(), cut);
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stop_ || ready_.size() < pages_ahead_; });
    if (stop_) return Fail("the read of the directory was stopped");
    ready_.push_back(std::move(page));
    changed_.notify_all();
  }
  return Ok();
}

Result<RecordCursor::Page> RecordCursor::Next(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Two pages waiting, or the read ended: either tells whether the first
  // one is the last.
  while (!failure_ && !done_ && ready_.size() < 2) {
    if (auto err = ctx.Err()) return Fail(*err);
    changed_.wait_for(lock, kContextPoll);
  }
  // A failure wins over pages still queued, which are then not delivered.
  if (failure_) return Fail(*failure_);
  Page page;
  if (!ready_.empty()) {
    page.users = std::move(ready_.front());
    ready_.pop_front();
  }
  // An empty read still yields one page, with no users and `last` set.
  page.last = done_ && ready_.empty();
  ++next_page_;
  changed_.notify_all();
  return page;
}

int64_t RecordCursor::NextPageNum() {
  std::lock_guard lock(mu_);
  return next_page_;
}

}  // namespace tavix::directory
