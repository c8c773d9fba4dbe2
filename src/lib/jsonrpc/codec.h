// Framing of JSON-RPC messages over a byte stream: compact JSON and a line
// feed per message when writing; successive JSON values, with or without
// blanks between them, when reading.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/signal.h"

namespace tavix::jsonrpc {

// The largest single JSON value a reader accepts (512 MiB): a bound against a
// runaway peer, well above the largest answer the user platform gives (every
// user of a large organisation in one list, some 330 bytes a user).
inline constexpr size_t kMaxValueSize = size_t{512} << 20;
// The write deadline when the context has none.
inline constexpr std::chrono::seconds kDefaultWriteTimeout{10};

// What a read yields: the messages of one value and whether it was an array.
struct Batch {
  std::vector<Message> messages;
  bool is_batch = false;
};

// A byte stream the stream codec can wrap.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the stream; a blocked read or write then ends with an error.
  virtual Status Close() = 0;
  // Reads at least one byte; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  virtual Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // From now on a Read that waits past `deadline` fails with ErrIOTimeout()
  // (socket_conn.h); time_point::max() waits without end. Streams that cannot
  // wait with a deadline refuse.
  virtual Status SetReadDeadline(std::chrono::steady_clock::time_point) {
    return Fail("read deadlines not supported");
  }
  virtual Status Write(std::string_view data) = 0;
  // The peer's address, for streams that can name it.
  virtual std::optional<std::string> RemoteAddr() const { return std::nullopt; }
};

// The writing side of a connection.
class JsonWriter {
 public:
  virtual ~JsonWriter() = default;
  // Writes one JSON text as one message, under the context's deadline.
  virtual Status WriteJSON(const Context& ctx, std::string_view json) = 0;
  virtual const Signal& Closed() const = 0;
  virtual std::string RemoteAddr() const = 0;

  Status WriteMessage(const Context& ctx, const Message& m) { return WriteJSON(ctx, m.Encode()); }
  Status WriteBatch(const Context& ctx, const std::vector<Message>& ms) {
    return WriteJSON(ctx, EncodeBatch(ms));
  }
};

// One framed connection as the client and the handler see it.
class ServerCodec : public JsonWriter {
 public:
  // Safe to call more than once.
  virtual void Close() = 0;
  // The next message or batch; end of stream, a broken connection or a
  // syntax error (see IsSyntaxError) is an error.
  virtual Result<Batch> ReadBatch() = 0;
  // True when ReadBatchBefore keeps its deadline.
  virtual bool CanReadBefore() const = 0;
  // ReadBatch that gives up at `deadline` with ErrIOTimeout(), keeping what
  // it read of the next value for the next read. Only for a codec that
  // CanReadBefore(); any other waits like ReadBatch.
  virtual Result<Batch> ReadBatchBefore(std::chrono::steady_clock::time_point deadline) = 0;
};

// Reads successive JSON values off a stream, keeping their exact bytes.
class ValueReader {
 public:
  explicit ValueReader(Conn& conn, size_t limit = kMaxValueSize) : conn_(conn), limit_(limit) {}
  // The next value. After a failed read of the stream (a read deadline
  // passed) the next call goes on with the same value where this one stopped.
  Result<std::string> Next();

 private:
  static constexpr size_t kNone = std::string::npos;

  Conn& conn_;
  size_t limit_;
  std::string buf_;                // bytes read and not yet used
  size_t pos_ = 0;                 // the next byte to scan
  ValueScanner scanner_;           // the value being scanned
  size_t start_ = kNone;           // where that value begins in buf_
  std::unique_ptr<char[]> chunk_;  // what one read fills
  bool eof_ = false;
};

using EncodeFunc = std::function<Status(std::string_view json)>;
using DecodeFunc = std::function<Result<std::string>()>;

// Writes each JSON text and a line feed with one Write of `conn`, which must
// outlive the function.
EncodeFunc LineEncoder(Conn* conn);

// The codec over a byte stream; it owns the stream and closes it.
std::shared_ptr<ServerCodec> NewCodec(std::shared_ptr<Conn> conn);
// A codec over any message-oriented connection: `encode` sends one JSON
// text, `decode` yields the raw next value.
std::shared_ptr<ServerCodec> NewFuncCodec(std::shared_ptr<Conn> conn, EncodeFunc encode,
                                          DecodeFunc decode);

// The write deadline for a context: its own, else now plus 10 seconds.
std::chrono::steady_clock::time_point WriteDeadline(const Context& ctx);

}  // namespace tavix::jsonrpc
