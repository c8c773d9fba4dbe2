// A request body as the handler reads it: held in memory up to a limit,
// beyond it in a temporary file that goes with the body. A body still on its
// way is pulled from its source only as far as a reader asks, so a request
// refused on its header is never read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::api {

// What the bodies of one request (the raw body and the parts parsed from it)
// hold against the budgets shared by every request of the process, and why
// reading stopped when a limit was met. Everything is given back when the
// last holder goes.
class BodyLedger {
 public:
  BodyLedger(uint64_t memory_budget, uint64_t disk_budget)
      : memory_budget_(memory_budget), disk_budget_(disk_budget) {}
  ~BodyLedger();
  BodyLedger(const BodyLedger&) = delete;
  BodyLedger& operator=(const BodyLedger&) = delete;

  // `n` more bytes held in memory; false (and the request refused 503) when
  // the memory budget would be passed. The first MiB of a request is not
  // counted.
  bool HoldMemory(uint64_t n);
  // Counts `n` bytes beyond those held, ahead of holding them (bytes held
  // later count against the reservation first); false as HoldMemory.
  bool ReserveMemory(uint64_t n);
  // Counts at least `total` bytes in all, held ones included; false as
  // HoldMemory.
  bool ReserveTotal(uint64_t total);
  // `n` more bytes in temporary files; false (refused 503) beyond the disk
  // budget.
  bool HoldDisk(uint64_t n);
  // Takes `n` bytes of the disk budget ahead of holding them (bytes held
  // later count against the reservation first); false as HoldDisk.
  bool ReserveDisk(uint64_t n);

  // Marks the request refused (the first reason stays) and returns the error
  // a reader reports for it.
  Error Refuse(int status, std::string message);
  // The refusal's status, 0 when none.
  int refused_status() const { return refused_status_; }
  const std::string& refused_message() const { return refused_message_; }

  uint64_t memory_budget() const { return memory_budget_; }

  // The bytes counted against the process's budgets right now.
  static uint64_t MemoryInUse();
  static uint64_t DiskInUse();

 private:
  bool Count(uint64_t total);
  // Takes from the disk budget what `total` needs beyond what was taken.
  bool TakeDisk(uint64_t total);

  const uint64_t memory_budget_;
  const uint64_t disk_budget_;
  // Touched by the one thread that serves the request.
  uint64_t held_ = 0;       // bytes held in memory
  uint64_t reserved_ = 0;   // the most bytes counted for memory
  uint64_t counted_ = 0;    // bytes taken from the memory budget
  uint64_t disk_ = 0;       // bytes taken from the disk budget
  uint64_t disk_held_ = 0;  // bytes in temporary files
  int refused_status_ = 0;
  std::string refused_message_;
};

// The text of the 503 answer when a budget is exhausted.
inline constexpr std::string_view kBodiesBusy =
    "too many request bodies are being received, try again later";

class RequestBody {
 public:
  // Pulls up to `n` more bytes of a body still arriving into `buf`; 0 at its
  // end.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;

  RequestBody() = default;
  explicit RequestBody(std::string data) : memory_(std::move(data)), size_(memory_.size()) {}
  // A body read from `source` as readers ask for it; what it keeps counts in
  // `ledger`. Before the first byte is kept, `reserve` bytes are counted.
  RequestBody(Source source, std::shared_ptr<BodyLedger> ledger, uint64_t reserve);
  ~RequestBody();
  RequestBody(RequestBody&&) noexcept;
  RequestBody& operator=(RequestBody&&) noexcept;

  // Bytes kept beyond `memory_limit` go to a temporary file in `spill_dir`,
  // counted in `ledger` when one is given.
  void SetSpill(size_t memory_limit, std::string spill_dir,
                std::shared_ptr<BodyLedger> ledger = nullptr);
  Status Append(std::string_view chunk);

  // The bytes kept so far (the whole body once a reader has been to its end).
  size_t size() const { return size_; }
  // Whether at least one byte can be read; that byte stays available.
  bool HasData() const;
  bool spilled() const { return file_ != nullptr; }
  const std::string& spill_path() const { return path_; }
  const std::shared_ptr<BodyLedger>& ledger() const { return ledger_; }

  // Reads the body in pieces.
  class Reader {
   public:
    // 0 at the end.
    Result<size_t> Read(char* buf, size_t n);

   private:
    friend class RequestBody;
    Reader(const RequestBody& body, bool keep) : body_(body), keep_(keep) {}
    const RequestBody& body_;
    const bool keep_;
    size_t pos_ = 0;
  };
  // From the start, keeping what it pulls, so the body can be read again.
  Reader Open() const { return Reader(*this, true); }
  // From the start, once: the bytes kept so far, then the rest straight from
  // the source without keeping it. After it, the body cannot be read from the
  // start again.
  Reader Stream() const { return Reader(*this, false); }
  // The whole body as one text. The copy of a body held in a file counts in
  // its ledger: one that could never fit the memory budget is refused 413,
  // one that does not fit now 503.
  Result<std::string> ReadAll() const;
  // The whole body without a copy when it is held in memory.
  Result<std::string_view> View() const;

  // The "Content-Length" the request declared, when it had the header.
  std::optional<uint64_t> declared_length;

 private:
  Result<size_t> ReadAt(size_t pos, char* buf, size_t n) const;
  // Pulls the next piece from the source and keeps it; 0 at the end.
  Result<size_t> PullKept() const;
  Status Keep(std::string_view chunk);

  // The source's state changes as readers pull from it: a body is read by
  // the one thread serving its request.
  mutable Source source_;
  mutable bool ended_ = true;      // the source has nothing more
  mutable bool streamed_ = false;  // bytes went to a reader without being kept
  mutable uint64_t reserve_ = 0;
  mutable std::string memory_;
  mutable size_t size_ = 0;
  size_t memory_limit_ = SIZE_MAX;
  std::string spill_dir_;
  std::shared_ptr<BodyLedger> ledger_;
  mutable std::string path_;
  mutable std::FILE* file_ = nullptr;
};

}  // namespace tavix::api
