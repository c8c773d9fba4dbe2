#include "api/json_reader.h"

#include <functional>
#include <istream>
#include <optional>
#include <streambuf>

namespace tavix::api {
namespace {

class EndOfInput final : public ErrorNode {
 public:
  std::string Text() const override { return "EOF"; }
};

// The body as a stream buffer for the parser; a failed read ends the stream
// and is kept for the caller. Before the parser gets a piece, `arrived` is
// told the bytes read so far and may refuse them.
class BodyStreamBuf final : public std::streambuf {
 public:
  BodyStreamBuf(RequestBody::Reader reader, std::function<bool(uint64_t)> arrived)
      : reader_(reader), arrived_(std::move(arrived)) {}
  const std::optional<Error>& failure() const { return failure_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (failure_) return traits_type::eof();
    auto got = reader_.Read(buf_, sizeof buf_);
    if (!got) {
      failure_ = got.error();
      return traits_type::eof();
    }
    if (*got == 0) return traits_type::eof();
    read_ += *got;
    if (arrived_ && !arrived_(read_)) {
      failure_ = Error::New("the request body was refused");
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + *got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  RequestBody::Reader reader_;
  std::function<bool(uint64_t)> arrived_;
  uint64_t read_ = 0;
  std::optional<Error> failure_;
  char buf_[64 * 1024];
};

// The tree and the record or map made from it are both held for a while:
// each byte of the tree counts twice.
constexpr uint64_t kDecodeFactor = 2;
// Bytes of a body of unknown length count this many times as they arrive:
// none is refused for its size before it has been read, so bodies read side
// by side meet the budget together, each with the text of the token the
// parser is reading held twice (its value and its raw characters) in
// buffers that grow by doubling.
constexpr uint64_t kArrivalFactor = 3;
// A tree's nodes add to its texts' bytes: the reservation covers them for a
// body of a few big values, so such a body never holds more than it reserved
// (two bodies that each outgrew their reservation in a full budget were both
// refused halfway).
constexpr uint64_t kTreeSlack = 1u << 20;

}  // namespace

bool IsEndOfInput(const Error& err) {
  return dynamic_cast<const EndOfInput*>(&err.node()) != nullptr;
}

Result<models::Any> ReadJsonBody(const RequestBody& body) {
  const std::shared_ptr<BodyLedger>& ledger = body.ledger();
  // What decoding will hold is counted before the body is read, so a
  // request refused for it costs no read.
  if (ledger && body.declared_length &&
      !ledger->ReserveMemory(kDecodeFactor * *body.declared_length + kTreeSlack)) {
    return Fail(ledger->Refuse(503, std::string(kBodiesBusy)));
  }
  // A body of unknown length (chunked) is counted as its pieces arrive,
  // before the parser holds them: the parser's texts grow with the body long
  // before a value is put in the tree.
  std::function<bool(uint64_t)> arrived;
  if (ledger && !body.declared_length) {
    arrived = [&ledger](uint64_t read) {
      return ledger->ReserveTotal(kArrivalFactor * read + kTreeSlack);
    };
  }
  BodyStreamBuf buf(body.Stream(), std::move(arrived));
  std::istream in(&buf);
  while (true) {
    int c = in.peek();
    if (c == std::char_traits<char>::eof()) {
      if (buf.failure()) return Fail(*buf.failure());
      return Fail(Error(std::make_shared<EndOfInput>()));
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    in.get();
  }
  std::function<bool(size_t)> hold;
  if (ledger) hold = [&ledger](size_t n) { return ledger->HoldMemory(kDecodeFactor * n); };
  auto parsed = models::Any::ParseFirst(in, models::NumberMode::kExact, hold);
  // Refused by a budget or a limit while reading or holding.
  if (ledger && ledger->refused_status() != 0) {
    return Fail(ledger->Refuse(ledger->refused_status(), ledger->refused_message()));
  }
  if (buf.failure()) return Fail(*buf.failure());
  return parsed;
}

}  // namespace tavix::api
