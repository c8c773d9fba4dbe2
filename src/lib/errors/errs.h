// Coded errors: an error that carries a code from the service's fixed
// vocabulary ("CODE_DIRECTORY_NOT_REGISTERED"), the error it wraps and a
// reason that may be shown to a client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "lib/errors/error.h"

namespace tavix::errs {

using ErrorCode = std::string;

// The class of a code, by its literal prefix.
enum class ErrorType : int { kUnclassified = 0, kSystem = 1, kClient = 2, kUpstream = 3 };
ErrorType TypeOf(std::string_view code);

inline constexpr std::string_view kCodeSuccess = "CODE_SUCCESS";
inline constexpr std::string_view kCodeError = "CODE_DIRECTORY_ERROR";
inline constexpr std::string_view kCodePanic = "CODE_DIRECTORY_PANIC";
inline constexpr std::string_view kCodeRequestCancel = "CODE_DIRECTORY_REQUEST_CANCEL";
inline constexpr std::string_view kCodeRequestTimeout = "CODE_DIRECTORY_REQUEST_TIMEOUT";

// Extra key/value fields of a coded error, safe for concurrent use. A coded
// error made by wrapping another shares the other's map.
using ExtraValue = std::variant<std::monostate, std::string, int64_t, double, bool>;
class ExtraMap {
 public:
  std::optional<ExtraValue> Load(const std::string& key) const;
  void Store(const std::string& key, ExtraValue value);
  // The existing value and true, or stores `value` and answers it and false.
  std::pair<ExtraValue, bool> LoadOrStore(const std::string& key, ExtraValue value);
  std::optional<ExtraValue> LoadAndDelete(const std::string& key);
  void Delete(const std::string& key);
  std::optional<ExtraValue> Swap(const std::string& key, ExtraValue value);
  bool CompareAndSwap(const std::string& key, const ExtraValue& old_value, ExtraValue new_value);
  bool CompareAndDelete(const std::string& key, const ExtraValue& old_value);
  // Calls `fn` for each entry in key order until it answers false.
  void Range(const std::function<bool(const std::string&, const ExtraValue&)>& fn) const;

 private:
  mutable std::mutex mu_;  // guards values_
  std::map<std::string, ExtraValue> values_;
};

// The node of a coded error inside an error chain. A coded error ends every
// walk along a chain: its Cause() is empty.
class CodedNode : public ErrorNode {
 public:
  CodedNode(ErrorCode code, tavix::Error wrapped, std::string reason,
            std::shared_ptr<ExtraMap> extras);
  std::string Text() const override { return wrapped_.Text(); }
  std::string Stack() const override;

  const ErrorCode& code() const { return code_; }
  const std::string& reason() const { return reason_; }
  const tavix::Error& wrapped() const { return wrapped_; }
  const std::shared_ptr<ExtraMap>& extras() const { return extras_; }

 private:
  const ErrorCode code_;
  const std::string reason_;
  const tavix::Error wrapped_;
  std::shared_ptr<ExtraMap> extras_;
};

// A handle to a coded error; converts to the general `tavix::Error`.
class Error {
 public:
  explicit Error(std::shared_ptr<CodedNode> node) : node_(std::move(node)) {}
  operator tavix::Error() const { return tavix::Error(node_); }  // NOLINT
  tavix::Error AsError() const { return tavix::Error(node_); }

  ErrorCode GetErrorCode() const { return node_->code(); }
  std::string GetReason() const { return node_->reason(); }
  // Point this handle at a copy with the new code or reason (and the same
  // cause and extra map); every other holder of the error keeps what it saw.
  void SetErrorCode(ErrorCode code);
  void SetErrorReason(std::string reason);
  ExtraMap& Extras() const { return *node_->extras(); }

  // The code, ": " and the cause's text; the code alone without a cause.
  std::string Text() const { return node_->Text(); }
  // The text followed by the call stacks recorded where it was made.
  std::string ErrorStackTrace() const;
  // True when the first coded error in the target's chain has the same code.
  bool Is(const tavix::Error& target) const;
  // {"code":...,"error":...,"reason":...}
  std::string MarshalJSON() const;

 private:
  std::shared_ptr<CodedNode> node_;
};

// A cause whose plain words are meant for the caller ("user platform
// unreachable: ..."), logged where it arose. Its text is the cause's. A coded
// error built around it without a reason of its own takes the words as its
// reason, and the request chain's catcher does not log it once more.
class ExplainedNode : public ErrorNode {
 public:
  ExplainedNode(tavix::Error cause, std::string words)
      : cause_(std::move(cause)), words_(std::move(words)) {}
  std::string Text() const override { return cause_.Text(); }
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_.node_ptr(); }
  const std::string& words() const { return words_; }

 private:
  tavix::Error cause_;
  std::string words_;
};
tavix::Error Explain(tavix::Error cause, std::string words);
// Whether the error, or the error a coded error wraps, was explained (and
// logged) where it arose.
bool Explained(const tavix::Error& err);

// Builds a coded error. Wrapping an error whose chain holds a coded error
// keeps that error's code and extra map. An empty code is a programming error
// and throws std::invalid_argument.
Error NewError(std::string_view code, std::optional<tavix::Error> cause = std::nullopt);
Error NewErrorByMsg(std::string_view code, std::string_view text);

struct WrappedCode {
  ErrorCode code;
  std::shared_ptr<ExtraMap> extras;
  std::string reason;
};
// The first coded error of the chain: its code, extra map and reason.
std::optional<WrappedCode> GetWrappedErrorCode(const std::optional<tavix::Error>& err);
// The first coded error of the chain, or a new "CODE_DIRECTORY_ERROR" around it.
Error GetCodeErr(const std::optional<tavix::Error>& err);
bool IsCode(const std::optional<tavix::Error>& err, std::string_view code);
// The first coded error of the chain, if any.
std::optional<Error> FindCoded(const tavix::Error& err);

// The code-error contract of errors that come from elsewhere: a code object
// with a name and description, and a message.
class CodeErrorNode : public ErrorNode {
 public:
  struct Code {
    std::string name;
    std::string description;
    bool Equal(const Code& other) const { return name == other.name; }
  };
  virtual Code GetCode() const = 0;
  virtual std::string Message() const = 0;
};
std::shared_ptr<const CodeErrorNode> AsCode(const tavix::Error& err);

// Maps a cancelled or timed-out request to its coded error; otherwise answers
// the error unchanged and false.
std::pair<std::optional<tavix::Error>, bool> CodeToCancelledTimeoutError(
    const std::optional<tavix::Error>& err);

// What the raising helpers throw at the HTTP boundary; the request chain's
// catcher hands its error to the panic handler.
class RaisedError : public std::exception {
 public:
  explicit RaisedError(tavix::Error error) : error_(std::move(error)), text_(error_.Text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const tavix::Error& error() const { return error_; }

 private:
  tavix::Error error_;
  std::string text_;
};

}  // namespace tavix::errs
