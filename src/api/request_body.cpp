/*
 * Keeps request bodies in memory or in a temporary file, and counts what they hold against budgets
 * shared by the whole process. A reader that asks for more than is kept makes PullKept fetch a
 * piece from the source, which Keep counts in the ledger and stores, moving everything to a file
 * once memory would pass its limit. A streaming reader takes the rest from the source directly,
 * without keeping it. When a budget would be passed the ledger remembers the first refusal, and
 * its destructor returns what was taken.
 */
#include "api/request_body.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavix::api {
namespace {

// The first MiB a request holds is not counted.
constexpr uint64_t kUncounted = 1u << 20;
// The piece pulled from a source at a time.
constexpr size_t kPullChunk = 64 * 1024;

// What request bodies hold over the whole process.
std::atomic<uint64_t> g_memory{0};
std::atomic<uint64_t> g_disk{0};

bool Take(std::atomic<uint64_t>& used, uint64_t n, uint64_t budget) {
  uint64_t now = used.load();
  // A failed exchange reloads now, so the budget is tested again on the fresh value and two
  // requests cannot both take the last bytes.
  do {
    if (now + n > budget) return false;
  } while (!used.compare_exchange_weak(now, now + n));
  return true;
}

class RefusedNode final : public ErrorNode {
 public:
  explicit RefusedNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

BodyLedger::~BodyLedger() {
  if (counted_ > 0) g_memory.fetch_sub(counted_);
  if (disk_ > 0) g_disk.fetch_sub(disk_);
}

uint64_t BodyLedger::MemoryInUse() { return g_memory.load(); }
uint64_t BodyLedger::DiskInUse() { return g_disk.load(); }

bool BodyLedger::Count(uint64_t total) {
  // Nothing is taken up to 1 MiB; a first total of 3 MiB takes all 3, and a later 4 MiB takes 1
  // more.
  if (total <= kUncounted || total <= counted_) return true;
  if (!Take(g_memory, total - counted_, memory_budget_)) {
    (void)Refuse(503, std::string(kBodiesBusy));
    return false;
  }
  counted_ = total;
  return true;
}

bool BodyLedger::HoldMemory(uint64_t n) {
  held_ += n;
  // Bytes inside a reservation cost nothing more: after 4 MiB are reserved, pieces take from the
  // budget only once held_ passes 4 MiB.
  return Count(std::max(held_, reserved_));
}

bool BodyLedger::ReserveMemory(uint64_t n) {
  reserved_ = std::max(reserved_, held_ + n);
  return Count(std::max(held_, reserved_));
}

bool BodyLedger::ReserveTotal(uint64_t total) {
  reserved_ = std::max(reserved_, total);
  return Count(std::max(held_, reserved_));
}

bool BodyLedger::HoldDisk(uint64_t n) {
  disk_held_ += n;
  return TakeDisk(disk_held_);
}

bool BodyLedger::ReserveDisk(uint64_t n) { return TakeDisk(std::max(disk_, disk_held_ + n)); }

bool BodyLedger::TakeDisk(uint64_t total) {
  if (total <= disk_) return true;
  if (!Take(g_disk, total - disk_, disk_budget_)) {
    (void)Refuse(503, std::string(kBodiesBusy));
    return false;
  }
  disk_ = total;
  return true;
}

Error BodyLedger::Refuse(int status, std::string message) {
  // A caller may refuse again after HoldMemory or HoldDisk already did; the first status and text
  // stay, and the call just yields the error to return.
  if (refused_status_ == 0) {
    refused_status_ = status;
    refused_message_ = std::move(message);
  }
  return Error(std::make_shared<RefusedNode>(
      refused_message_.empty() ? "the request body was refused" : refused_message_));
}

// ended_ reads source_ after the move, which relies on source_ being declared first in the class.
RequestBody::RequestBody(Source source, std::shared_ptr<BodyLedger> ledger, uint64_t reserve)
    : source_(std::move(source)),
      ended_(source_ == nullptr),
      reserve_(reserve),
      ledger_(std::move(ledger)) {}

RequestBody::~RequestBody() {
  if (file_ != nullptr) {
    std::fclose(file_);
    ::unlink(path_.c_str());
  }
}

// The old body is left ended and without a file, so it neither pulls from the moved source nor
// deletes the file its successor uses.
RequestBody::RequestBody(RequestBody&& o) noexcept
    : declared_length(o.declared_length),
      source_(std::move(o.source_)),
      ended_(std::exchange(o.ended_, true)),
      streamed_(o.streamed_),
      reserve_(o.reserve_),
      memory_(std::move(o.memory_)),
      size_(o.size_),
      memory_limit_(o.memory_limit_),
      spill_dir_(std::move(o.spill_dir_)),
      ledger_(std::move(o.ledger_)),
      path_(std::move(o.path_)),
      file_(std::exchange(o.file_, nullptr)) {
  o.size_ = 0;
}

RequestBody& RequestBody::operator=(RequestBody&& o) noexcept {
  // Without this test, assigning a body to itself would destroy it before moving from it.
  if (this != &o) {
    this->~RequestBody();
    new (this) RequestBody(std::move(o));
  }
  return *this;
}

void RequestBody::SetSpill(size_t memory_limit, std::string spill_dir,
                           std::shared_ptr<BodyLedger> ledger) {
  memory_limit_ = memory_limit;
  spill_dir_ = std::move(spill_dir);
  if (ledger) ledger_ = std::move(ledger);
}

Status RequestBody::Append(std::string_view chunk) { return Keep(chunk); }

Status RequestBody::Keep(std::string_view chunk) {
  // With a limit of 100 and 90 bytes held, a chunk of 20 moves the 90 to a file and then follows
  // them; from then on new bytes go there.
  if (file_ == nullptr && memory_.size() + chunk.size() > memory_limit_) {
    if (ledger_ && !ledger_->HoldDisk(memory_.size())) {
      return Fail(ledger_->Refuse(503, std::string(kBodiesBusy)));
    }
    std::string pattern = (spill_dir_.empty() ? std::string("/tmp") : spill_dir_) + "/body-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
      return Failf("creating a temporary file for the body failed: {}", std::strerror(errno));
    file_ = ::fdopen(fd, "w+b");
    // file_ is still null, so the destructor would not remove the file.
    if (file_ == nullptr) {
      ::close(fd);
      ::unlink(pattern.c_str());
      return Fail("opening the temporary file of the body failed");
    }
    path_ = pattern;
    if (!memory_.empty() &&
        std::fwrite(memory_.data(), 1, memory_.size(), file_) != memory_.size()) {
      return Failf("writing the body to {} failed", path_);
    }
    // Swapping frees the buffer, which clear() would keep.
    std::string().swap(memory_);
  }
  if (file_ != nullptr) {
    if (ledger_ && !ledger_->HoldDisk(chunk.size())) {
      return Fail(ledger_->Refuse(503, std::string(kBodiesBusy)));
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size()) {
      return Failf("writing the body to {} failed", path_);
    }
  } else {
    if (ledger_ && !ledger_->HoldMemory(chunk.size())) {
      return Fail(ledger_->Refuse(503, std::string(kBodiesBusy)));
    }
    memory_.append(chunk);
  }
  size_ += chunk.size();
  return Ok();
}

Result<size_t> RequestBody::PullKept() const {
  if (ended_) return size_t{0};
  if (streamed_) return Fail("the request body was already read");
  if (reserve_ > 0) {
    uint64_t reserve = std::exchange(reserve_, 0);
    if (ledger_ && !ledger_->ReserveMemory(reserve)) {
      return Fail(ledger_->Refuse(503, std::string(kBodiesBusy)));
    }
  }
  char chunk[kPullChunk];
  auto got = source_(chunk, sizeof chunk);
  if (!got) return Fail(got.error());
  if (*got == 0) {
    ended_ = true;
    return size_t{0};
  }
  // The cast holds because Keep changes only mutable members and the ledger.
  if (auto st = const_cast<RequestBody*>(this)->Keep(std::string_view(chunk, *got)); !st) {
    return Fail(st.error());
  }
  return *got;
}

bool RequestBody::HasData() const {
  while (size_ == 0 && !ended_) {
    auto got = PullKept();
    if (!got) return true;  // a reader meets the failure
    if (*got == 0) break;
  }
  return size_ > 0;
}

Result<size_t> RequestBody::ReadAt(size_t pos, char* buf, size_t n) const {
  if (pos >= size_) return size_t{0};
  n = std::min(n, size_ - pos);
  if (file_ == nullptr) {
    std::memcpy(buf, memory_.data() + pos, n);
    return n;
  }
  // pread goes to the descriptor and misses bytes still in the stdio buffer; it also leaves the
  // file offset alone, so later writes still append.
  std::fflush(file_);
  ssize_t got = ::pread(::fileno(file_), buf, n, static_cast<off_t>(pos));
  if (got < 0) return Failf("reading the body from {} failed: {}", path_, std::strerror(errno));
  return static_cast<size_t>(got);
}

Result<size_t> RequestBody::Reader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ < body_.size_) {
    auto got = body_.ReadAt(pos_, buf, n);
    if (got) pos_ += *got;
    return got;
  }
  if (pos_ > body_.size_ && keep_) return Fail("the request body was already read");
  if (keep_) {
    auto pulled = body_.PullKept();
    if (!pulled || *pulled == 0) return pulled;
    // One more round is enough: pos_ was at size_, and the pulled piece has put bytes after it.
    return Read(buf, n);
  }
  // Straight from the source, nothing kept.
  if (body_.ended_) return size_t{0};
  if (body_.reserve_ > 0) {
    // Bytes passed through are not held: nothing to count ahead of them.
    body_.reserve_ = 0;
  }
  // Bytes handed out here are not kept, and this flag makes PullKept fail while the source has
  // more.
  body_.streamed_ = true;
  auto got = body_.source_(buf, n);
  if (!got) return Fail(got.error());
  if (*got == 0) body_.ended_ = true;
  pos_ += *got;
  return got;
}

Result<std::string> RequestBody::ReadAll() const {
  while (!ended_) {
    auto got = PullKept();
    if (!got) return Fail(got.error());
  }
  if (file_ == nullptr) return memory_;
  if (ledger_) {
    // A body above the whole budget can never fit, hence 413; a smaller one may fit once room is
    // given back, hence 503 below.
    if (size_ > ledger_->memory_budget()) {
      return Fail(ledger_->Refuse(413, "the request body is too large to hold in memory"));
    }
    if (!ledger_->HoldMemory(size_)) return Fail(ledger_->Refuse(503, std::string(kBodiesBusy)));
  }
  std::string out(size_, '\0');
  size_t pos = 0;
  while (pos < size_) {
    auto got = ReadAt(pos, out.data() + pos, size_ - pos);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    pos += *got;
  }
  out.resize(pos);
  return out;
}

Result<std::string_view> RequestBody::View() const {
  while (!ended_) {
    auto got = PullKept();
    if (!got) return Fail(got.error());
  }
  if (file_ != nullptr) return Fail("the request body is held in a file");
  // Points into memory_: moving, destroying or appending to the body can invalidate it.
  return std::string_view(memory_);
}

}  // namespace tavix::api
