// Errors of the JSON-RPC library: the wire error object, the kinds that carry
// a JSON-RPC code, and the fixed error values recognised by identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::jsonrpc {

// The "error" member of a message. `data` is the raw JSON of "data", empty
// when the member is absent.
struct JsonError {
  int64_t code = 0;
  std::string message;
  std::string data;

  // `message`, or "json-rpc error <code>" when the message is empty.
  std::string Text() const;
};

// An error node that carries a JSON-RPC code.
class CodedErrorNode : public ErrorNode {
 public:
  CodedErrorNode(int64_t code, std::string text, std::string data = {})
      : code_(code), text_(std::move(text)), data_(std::move(data)) {}
  std::string Text() const override { return text_; }
  int64_t Code() const { return code_; }
  // The raw "data" of a peer's error object; empty for the library's own kinds.
  const std::string& Data() const { return data_; }

 private:
  int64_t code_;
  std::string text_;
  std::string data_;
};

// The peer's error object as an error value.
Error FromJsonError(const JsonError& e);
Error ParseError(std::string_view text);           // -32700
Error InvalidRequestError(std::string_view text);  // -32600
Error MethodNotFoundError(std::string_view method);  // -32601
Error SubscriptionNotFoundError(std::string_view ns, std::string_view subscription);  // -32601
Error InvalidParamsError(std::string_view text);   // -32602

// The code an error carries, or -32000 for an error without one.
int64_t ErrorCode(const Error& e);
// The code an error carries, if any.
std::optional<int64_t> FindErrorCode(const Error& e);

inline constexpr int64_t kDefaultErrorCode = -32000;

// Fixed error values, compared with Error::Is.
const Error& ErrClientQuit();                 // "client is closed"
const Error& ErrNoResult();                   // "no result in JSON-RPC response"
const Error& ErrClientReconnected();          // "client reconnected"
const Error& ErrDead();                       // "connection lost"
const Error& ErrNotificationsUnsupported();   // "notifications not supported"
const Error& ErrSubscriptionQueueOverflow();  // "subscription queue overflow"
const Error& ErrSubscriptionNotFound();       // "subscription not found"

// End of a stream between two values, and in the middle of one.
const Error& ErrEndOfStream();      // "EOF"
const Error& ErrUnexpectedEnd();    // "unexpected EOF"

// A JSON syntax error met while reading a stream or a value.
class SyntaxErrorNode : public ErrorNode {
 public:
  SyntaxErrorNode(std::string text, size_t offset) : text_(std::move(text)), offset_(offset) {}
  std::string Text() const override { return text_; }
  size_t Offset() const { return offset_; }

 private:
  std::string text_;
  size_t offset_;
};
Error SyntaxError(std::string text, size_t offset);
bool IsSyntaxError(const Error& e);

}  // namespace tavix::jsonrpc
