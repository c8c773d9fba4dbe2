#include "lib/jsonrpc/codec.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/jsonrpc/json_scan.h"

namespace tavix::jsonrpc {
namespace {

class jsonCodec : public ServerCodec {
 public:
  // `timed_reads`: `decode` reads `conn` and goes on after a failed read,
  // so the codec can read with a deadline.
  jsonCodec(std::shared_ptr<Conn> conn, EncodeFunc encode, DecodeFunc decode, bool timed_reads)
      : remote_(conn->RemoteAddr().value_or("")),
        timed_reads_(timed_reads),
        decode_(std::move(decode)),
        encode_(std::move(encode)),
        conn_(std::move(conn)) {}
  ~jsonCodec() override { Close(); }

  Status WriteJSON(const Context& ctx, std::string_view json) override {
    std::lock_guard lock(enc_mu_);
    (void)conn_->SetWriteDeadline(WriteDeadline(ctx));  // a stream without deadlines still writes
    return encode_(json);
  }
  const Signal& Closed() const override { return close_ch_; }
  std::string RemoteAddr() const override { return remote_; }

  void Close() override {
    std::call_once(closer_, [&] {
      close_ch_.Fire();
      (void)conn_->Close();
    });
  }

  Result<Batch> ReadBatch() override {
    return ReadBatchBefore(std::chrono::steady_clock::time_point::max());
  }
  bool CanReadBefore() const override { return timed_reads_; }
  Result<Batch> ReadBatchBefore(std::chrono::steady_clock::time_point deadline) override {
    if (timed_reads_) (void)conn_->SetReadDeadline(deadline);
    auto raw = decode_();
    if (!raw) return Fail(raw.error());
    auto [messages, batch] = ParseOwnedMessage(std::move(*raw));
    return Batch{std::move(messages), batch};
  }

 private:
  const std::string remote_;
  const bool timed_reads_;
  std::once_flag closer_;
  Signal close_ch_;
  DecodeFunc decode_;  // used by one reader at a time
  std::mutex enc_mu_;  // serialises whole messages on the writing side
  EncodeFunc encode_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace

// The value is scanned where it lies in the buffer and copied out once (a
// large one is moved out with the buffer); the buffer keeps only what follows
// the bytes already used. The scan of a value outlives a failed read, so a
// read deadline costs no scanning again.
Result<std::string> ValueReader::Next() {
  constexpr size_t kChunk = 64 * 1024;
  // `end` is pos_: the bytes from it on stay for the next value.
  auto value = [&](size_t end) {
    if (start_ == kNone) return std::string();
    if (end - start_ < kChunk) return buf_.substr(start_, end - start_);
    // A large value takes the buffer itself: neither a copy of it nor the
    // room it needed outlives the value.
    std::string out = std::move(buf_);
    buf_.assign(out, end, std::string::npos);
    pos_ = 0;
    out.resize(end);
    out.erase(0, start_);
    return out;
  };
  // Ends the value (or its failure): the next call scans a new one.
  auto done = [&](Result<std::string> r) {
    scanner_.Reset();
    start_ = kNone;
    return r;
  };
  while (true) {
    while (pos_ < buf_.size()) {
      auto step = scanner_.Feed(static_cast<unsigned char>(buf_[pos_]));
      switch (step) {
        case ValueScanner::Step::kSkip:
          ++pos_;
          continue;
        case ValueScanner::Step::kDoneBefore:
          return done(value(pos_));
        case ValueScanner::Step::kError:
          return done(Fail(scanner_.error()));
        case ValueScanner::Step::kDone:
          if (start_ == kNone) start_ = pos_;
          return done(value(++pos_));
        case ValueScanner::Step::kContinue:
          break;
      }
      if (start_ == kNone) start_ = pos_;
      if (++pos_ - start_ > limit_) {
        return done(Fail(Error::Newf("JSON value larger than {} bytes", limit_)));
      }
    }
    if (eof_) {
      if (scanner_.Finish()) return done(value(pos_));
      return done(Fail(scanner_.error()));
    }
    size_t used = start_ == kNone ? pos_ : start_;
    buf_.erase(0, used);
    pos_ -= used;
    if (start_ != kNone) start_ = 0;
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    auto n = conn_.Read(chunk_.get(), kChunk);
    if (!n) return Fail(n.error());
    buf_.append(chunk_.get(), *n);
    if (*n == 0) eof_ = true;
  }
}

std::chrono::steady_clock::time_point WriteDeadline(const Context& ctx) {
  if (auto d = ctx.Deadline()) return *d;
  return std::chrono::steady_clock::now() + kDefaultWriteTimeout;
}

std::shared_ptr<ServerCodec> NewFuncCodec(std::shared_ptr<Conn> conn, EncodeFunc encode,
                                          DecodeFunc decode) {
  return std::make_shared<jsonCodec>(std::move(conn), std::move(encode), std::move(decode), false);
}

std::shared_ptr<ServerCodec> NewCodec(std::shared_ptr<Conn> conn) {
  auto reader = std::make_shared<ValueReader>(*conn);
  auto keep = conn;
  DecodeFunc decode = [reader, keep]() { return reader->Next(); };
  EncodeFunc encode = LineEncoder(conn.get());
  bool timed = conn->SetReadDeadline(std::chrono::steady_clock::time_point::max()).has_value();
  return std::make_shared<jsonCodec>(std::move(conn), std::move(encode), std::move(decode), timed);
}

EncodeFunc LineEncoder(Conn* conn) {
  return [conn](std::string_view json) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json);
    line += '\n';
    return conn->Write(line);
  };
}

}  // namespace tavix::jsonrpc
