#include "lib/jsonrpc/streamed_call.h"

#include <fmt/format.h>

#include <memory>

#include "lib/jsonrpc/errors.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/message.h"

namespace tavix::jsonrpc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The id of the one call a stream carries.
constexpr std::string_view kCallId = "1";

// The bytes of one answer read as they come, each read under the idle wait.
class AnswerReader {
 public:
  AnswerReader(Conn& conn, const StreamedCallOptions& options) : conn_(conn), options_(options) {}

  // The next byte, not consumed; `in_value` tells which end of stream it is.
  Result<unsigned char> Peek(bool in_value = true) {
    if (pos_ == filled_) {
      if (eof_) return Fail(in_value ? ErrUnexpectedEnd() : ErrEndOfStream());
      if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
      (void)conn_.SetReadDeadline(SteadyClock::now() + options_.idle);
      auto n = conn_.Read(chunk_.get(), kChunk);
      if (!n) return Fail(n.error());
      offset_ += filled_;
      filled_ = *n;
      pos_ = 0;
      if (*n == 0) {
        eof_ = true;
        return Fail(in_value ? ErrUnexpectedEnd() : ErrEndOfStream());
      }
    }
    return static_cast<unsigned char>(chunk_[pos_]);
  }
  void Advance() { ++pos_; }

  // Peeks at the first byte after blanks.
  Result<unsigned char> NextToken(bool in_value = true) {
    while (true) {
      auto c = Peek(in_value);
      if (!c || !IsJsonSpace(static_cast<char>(*c))) return c;
      Advance();
    }
  }

  // Consumes the byte `want` after blanks.
  Status Expect(std::string_view want, std::string_view where) {
    auto c = NextToken();
    if (!c) return Fail(c.error());
    if (want.find(static_cast<char>(*c)) == std::string_view::npos) return Invalid(*c, where);
    Advance();
    return Ok();
  }

  // Reads one value (blanks before it skipped); its bytes go to `out` when
  // given.
  Status Value(std::string* out) {
    if (out != nullptr) out->clear();
    scanner_.Reset();
    size_t size = 0;
    while (true) {
      auto c = Peek();
      if (!c) {
        // A number at the very end of the stream is complete.
        if (c.error().Is(ErrUnexpectedEnd()) && scanner_.Started() && scanner_.Finish()) {
          return Ok();
        }
        return Fail(c.error());
      }
      const auto step = scanner_.Feed(*c);
      if (step == ValueScanner::Step::kSkip) {
        Advance();
        continue;
      }
      if (step == ValueScanner::Step::kDoneBefore) return Ok();
      if (step == ValueScanner::Step::kError) {
        return Fail(SyntaxError(scanner_.error().Text(), Offset()));
      }
      Advance();
      if (++size > options_.limit) {
        return Fail(Error::Newf("JSON value larger than {} bytes", options_.limit));
      }
      if (out != nullptr) out->push_back(static_cast<char>(*c));
      if (step == ValueScanner::Step::kDone) return Ok();
    }
  }

  Error InvalidError(unsigned char c, std::string_view where) const {
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                              : fmt::format("'\\x{:02x}'", c);
    return SyntaxError(fmt::format("invalid character {} {}", shown, where), Offset());
  }
  Status Invalid(unsigned char c, std::string_view where) const {
    return Fail(InvalidError(c, where));
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  size_t Offset() const { return offset_ + pos_; }

  Conn& conn_;
  const StreamedCallOptions& options_;
  std::unique_ptr<char[]> chunk_;
  size_t filled_ = 0;  // bytes of chunk_ read
  size_t pos_ = 0;     // the next byte of chunk_
  size_t offset_ = 0;  // bytes before chunk_
  bool eof_ = false;
  ValueScanner scanner_;
};

// What one message said, as far as the call needs to know.
struct Seen {
  std::optional<std::string> id;      // raw
  bool call = false;                  // it names a method: the peer's own call
  std::optional<std::string> error;   // raw
  std::optional<std::string> result;  // raw, when not handed over
  bool streamed = false;              // the result was an array, handed over

  // Whether an answer with this id may be the answer to the call (an error
  // about a request the peer could not read carries the id null).
  static bool MayBeOurs(const std::optional<std::string>& id) {
    return !id || *id == kCallId || *id == "null";
  }
  bool Ours() const { return !call && MayBeOurs(id); }
};

class streamedCall {
 public:
  streamedCall(Conn& conn, const ResultSink& element, const StreamedCallOptions& options)
      : conn_(conn), reader_(conn, options), element_(element), options_(options) {}

  Status Send(std::string_view method, const std::optional<std::string>& params) {
    Message m;
    m.version = std::string(kVersion);
    m.id = std::string(kCallId);
    m.method = std::string(method);
    if (params) m.params = *params;
    std::string line = m.Encode();
    line += '\n';
    (void)conn_.SetWriteDeadline(SteadyClock::now() + options_.idle);
    return conn_.Write(line);
  }

  // Reads values until the answer to the call; what it said is in `seen`.
  Status Answer(Seen& seen) {
    while (true) {
      auto c = reader_.NextToken(false);
      if (!c) return Fail(c.error());
      if (*c != '{') {
        if (auto s = reader_.Value(nullptr); !s) return s;  // a batch or a stray value
        continue;
      }
      seen = Seen{};
      if (auto s = ReadMessage(seen); !s) return s;
      if (seen.Ours()) return Ok();
      if (seen.streamed) {
        return Failf("an answer with id {} to the call of id {}", seen.id.value_or(""), kCallId);
      }
    }
  }

 private:
  // One message: an object whose members are read one by one, an array
  // result handed over as it goes.
  Status ReadMessage(Seen& seen) {
    reader_.Advance();  // '{'
    auto c = reader_.NextToken();
    if (!c) return Fail(c.error());
    if (*c == '}') {
      reader_.Advance();
      return Ok();
    }
    std::string key_raw, value;
    while (true) {
      c = reader_.NextToken();
      if (!c) return Fail(c.error());
      if (*c != '"') return reader_.Invalid(*c, "looking for beginning of object key string");
      if (auto s = reader_.Value(&key_raw); !s) return s;
      const std::string key = DecodeString(key_raw).value_or("");
      if (auto s = reader_.Expect(":", "after object key"); !s) return s;
      c = reader_.NextToken();
      if (!c) return Fail(c.error());
      if (key == "result" && *c == '[' && seen.Ours()) {
        if (auto s = Elements(); !s) return s;
        seen.streamed = true;
      } else {
        const bool keep = key == "id" || key == "error" || key == "result" || key == "method";
        if (auto s = reader_.Value(keep ? &value : nullptr); !s) return s;
        if (key == "id") seen.id = value;
        if (key == "method") seen.call = !value.empty() && value.front() == '"';
        if (key == "error" && value != "null") seen.error = value;
        if (key == "result") seen.result = value;
      }
      c = reader_.NextToken();
      if (!c) return Fail(c.error());
      reader_.Advance();
      if (*c == '}') return Ok();
      if (*c != ',') return reader_.Invalid(*c, "after object key:value pair");
    }
  }

  Status Elements() {
    reader_.Advance();  // '['
    auto c = reader_.NextToken();
    if (!c) return Fail(c.error());
    if (*c == ']') {
      reader_.Advance();
      return Ok();
    }
    std::string item;
    while (true) {
      if (auto s = reader_.Value(&item); !s) return s;
      if (element_) {
        if (auto s = element_(item); !s) return s;
      }
      c = reader_.NextToken();
      if (!c) return Fail(c.error());
      reader_.Advance();
      if (*c == ']') return Ok();
      if (*c != ',') return reader_.Invalid(*c, "after array element");
    }
  }

  Conn& conn_;
  AnswerReader reader_;
  const ResultSink& element_;
  const StreamedCallOptions& options_;
};

}  // namespace

Status StreamedCall(Conn& conn, std::string_view method, const std::optional<std::string>& params,
                    const ResultSink& element, const ResultSink& whole,
                    const StreamedCallOptions& options) {
  streamedCall call(conn, element, options);
  if (auto s = call.Send(method, params); !s) return s;
  Seen seen;
  if (auto s = call.Answer(seen); !s) return s;
  if (seen.error) {
    auto m = DecodeMessage(fmt::format("{{\"error\":{}}}", *seen.error));
    if (m.error) return Fail(FromJsonError(*m.error));
  }
  if (seen.streamed) return Ok();
  if (!seen.result) return Fail(ErrNoResult());
  if (*seen.result != "null" && whole) return whole(*seen.result);
  return Ok();
}

}  // namespace tavix::jsonrpc
