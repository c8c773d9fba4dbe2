// A request body as the server received it: held in memory up to a limit,
// beyond it in a temporary file that goes with the body.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::api {

class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(std::string data) : memory_(std::move(data)), size_(memory_.size()) {}
  ~RequestBody();
  RequestBody(RequestBody&&) noexcept;
  RequestBody& operator=(RequestBody&&) noexcept;

  // Bytes beyond `memory_limit` go to a temporary file in `spill_dir`.
  void SetSpill(size_t memory_limit, std::string spill_dir);
  Status Append(std::string_view chunk);

  size_t size() const { return size_; }
  bool spilled() const { return file_ != nullptr; }
  const std::string& spill_path() const { return path_; }

  // Reads the body from the start, in pieces.
  class Reader {
   public:
    explicit Reader(const RequestBody& body) : body_(body) {}
    // 0 at the end.
    Result<size_t> Read(char* buf, size_t n);

   private:
    const RequestBody& body_;
    size_t pos_ = 0;
  };
  Reader Open() const { return Reader(*this); }
  // The whole body as one text.
  Result<std::string> ReadAll() const;

  // The "Content-Length" the request declared, when it had the header.
  std::optional<uint64_t> declared_length;

 private:
  Result<size_t> ReadAt(size_t pos, char* buf, size_t n) const;

  std::string memory_;
  size_t size_ = 0;
  size_t memory_limit_ = SIZE_MAX;
  std::string spill_dir_;
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace tavix::api
