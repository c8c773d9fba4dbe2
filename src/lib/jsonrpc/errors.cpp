/*
 * Builds the library's errors in three families: errors with a JSON-RPC code, held in
 * CodedErrorNode; fixed values that callers compare by identity; and syntax errors with an offset.
 * FindErrorCode and IsSyntaxError go the other way and look for a node type inside an error, so
 * the kind of node decides the answer and the text plays no part. A fixed value or a syntax error
 * has no coded node, so ErrorCode gives -32000 for it.
 */
#include "lib/jsonrpc/errors.h"

#include <fmt/format.h>

#include "lib/strings/quote.h"

namespace tavix::jsonrpc {
namespace {

Error Coded(int64_t code, std::string text, std::string data = {}) {
  return Error(std::make_shared<CodedErrorNode>(code, std::move(text), std::move(data)));
}

class FixedNode : public ErrorNode {
 public:
  explicit FixedNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Each call makes a new node, so two errors with equal text are still different values. The
// accessors below therefore hold on to one instance each.
Error Fixed(std::string text) { return Error(std::make_shared<FixedNode>(std::move(text))); }

}  // namespace

std::string JsonError::Text() const {
  if (!message.empty()) return message;
  return fmt::format("json-rpc error {}", code);
}

// Goes through Text() so that an empty message still leaves something to show: code -32000 then
// reads "json-rpc error -32000".
Error FromJsonError(const JsonError& e) { return Coded(e.code, e.Text(), e.data); }
Error ParseError(std::string_view text) { return Coded(-32700, std::string(text)); }
Error InvalidRequestError(std::string_view text) { return Coded(-32600, std::string(text)); }
Error MethodNotFoundError(std::string_view method) {
  return Coded(-32601, fmt::format("the method {} does not exist/is not available", method));
}
Error SubscriptionNotFoundError(std::string_view ns, std::string_view subscription) {
  return Coded(-32601,
               fmt::format("no {} subscription in {} namespace", strings::Quote(subscription), ns));
}
Error InvalidParamsError(std::string_view text) { return Coded(-32602, std::string(text)); }

// An empty result tells an error without a code from one that really carries -32000; ErrorCode
// merges the two.
std::optional<int64_t> FindErrorCode(const Error& e) {
  if (auto n = e.Find<CodedErrorNode>()) return n->Code();
  return std::nullopt;
}

int64_t ErrorCode(const Error& e) { return FindErrorCode(e).value_or(kDefaultErrorCode); }

// The sentinels are built on first use and never destroyed, since a reader
// thread still running at exit may hand one out after static destruction.
const Error& ErrClientQuit() {
  // A function-local static is initialised once even when threads race here, so all callers get
  // the same object.
  static const Error& e = *new Error(Fixed("client is closed"));
  return e;
}
const Error& ErrNoResult() {
  static const Error& e = *new Error(Fixed("no result in JSON-RPC response"));
  return e;
}
const Error& ErrClientReconnected() {
  static const Error& e = *new Error(Fixed("client reconnected"));
  return e;
}
const Error& ErrDead() {
  static const Error& e = *new Error(Fixed("connection lost"));
  return e;
}
const Error& ErrNotificationsUnsupported() {
  static const Error& e = *new Error(Fixed("notifications not supported"));
  return e;
}
const Error& ErrSubscriptionQueueOverflow() {
  static const Error& e = *new Error(Fixed("subscription queue overflow"));
  return e;
}
const Error& ErrSubscriptionNotFound() {
  static const Error& e = *new Error(Fixed("subscription not found"));
  return e;
}
const Error& ErrEndOfStream() {
  static const Error& e = *new Error(Fixed("EOF"));
  return e;
}
const Error& ErrUnexpectedEnd() {
  static const Error& e = *new Error(Fixed("unexpected EOF"));
  return e;
}

Error SyntaxError(std::string text, size_t offset) {
  return Error(std::make_shared<SyntaxErrorNode>(std::move(text), offset));
}
bool IsSyntaxError(const Error& e) { return e.Find<SyntaxErrorNode>() != nullptr; }

}  // namespace tavix::jsonrpc
