#include "api/request_body.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavix::api {

RequestBody::~RequestBody() {
  if (file_ != nullptr) {
    std::fclose(file_);
    ::unlink(path_.c_str());
  }
}

RequestBody::RequestBody(RequestBody&& o) noexcept
    : declared_length(o.declared_length),
      memory_(std::move(o.memory_)),
      size_(o.size_),
      memory_limit_(o.memory_limit_),
      spill_dir_(std::move(o.spill_dir_)),
      path_(std::move(o.path_)),
      file_(std::exchange(o.file_, nullptr)) {
  o.size_ = 0;
}

RequestBody& RequestBody::operator=(RequestBody&& o) noexcept {
  if (this != &o) {
    this->~RequestBody();
    new (this) RequestBody(std::move(o));
  }
  return *this;
}

void RequestBody::SetSpill(size_t memory_limit, std::string spill_dir) {
  memory_limit_ = memory_limit;
  spill_dir_ = std::move(spill_dir);
}

Status RequestBody::Append(std::string_view chunk) {
  if (file_ == nullptr && memory_.size() + chunk.size() > memory_limit_) {
    std::string pattern = (spill_dir_.empty() ? std::string("/tmp") : spill_dir_) + "/body-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Failf("creating a temporary file for the body failed: {}", std::strerror(errno));
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
      ::close(fd);
      ::unlink(pattern.c_str());
      return Fail("opening the temporary file of the body failed");
    }
    path_ = pattern;
    if (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), file_) != memory_.size()) {
      return Failf("writing the body to {} failed", path_);
    }
    std::string().swap(memory_);
  }
  if (file_ != nullptr) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size()) {
      return Failf("writing the body to {} failed", path_);
    }
  } else {
    memory_.append(chunk);
  }
  size_ += chunk.size();
  return Ok();
}

Result<size_t> RequestBody::ReadAt(size_t pos, char* buf, size_t n) const {
  if (pos >= size_) return size_t{0};
  n = std::min(n, size_ - pos);
  if (file_ == nullptr) {
    std::memcpy(buf, memory_.data() + pos, n);
    return n;
  }
  std::fflush(file_);
  ssize_t got = ::pread(::fileno(file_), buf, n, static_cast<off_t>(pos));
  if (got < 0) return Failf("reading the body from {} failed: {}", path_, std::strerror(errno));
  return static_cast<size_t>(got);
}

Result<size_t> RequestBody::Reader::Read(char* buf, size_t n) {
  auto got = body_.ReadAt(pos_, buf, n);
  if (got) pos_ += *got;
  return got;
}

Result<std::string> RequestBody::ReadAll() const {
  if (file_ == nullptr) return memory_;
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

}  // namespace tavix::api
