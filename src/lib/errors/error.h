// Error values shared by the whole service.
//
// `Error` is a cheap, immutable handle to one link of an error chain: a plain
// text, a text wrapped around a cause ("text: cause"), a coded error (see
// lib/errors/errs.h) or a list of errors. Operations that can fail return
// `Result<T>` or `Status`; nothing throws across a component boundary except the
// raising helpers at the HTTP edge.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

class Error;

// One link of an error chain. Implementations live next to the kinds of error
// that need them (plain, wrapped, coded, list, sentinel).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, its causes included.
  virtual std::string Text() const = 0;
  // The error this one wraps, or null at the end of the chain.
  virtual std::shared_ptr<const ErrorNode> Cause() const { return nullptr; }
  // The call stack recorded where the error was made, one frame per line;
  // empty when none was recorded.
  virtual std::string Stack() const { return {}; }
};

class Error {
 public:
  // An error whose text is `text`; the call stack is recorded.
  static Error New(std::string_view text);
  // `cause` wrapped with `text`: reads "text: <cause's text>".
  static Error Wrap(const Error& cause, std::string_view text);
  // Like Wrap, also recording the call stack at this point.
  static Error WrapWithStack(const Error& cause, std::string_view text);
  template <typename... Args>
  static Error Newf(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
  }

  explicit Error(std::shared_ptr<const ErrorNode> node);

  std::string Text() const { return node_->Text(); }
  // The wrapped error, if any.
  std::optional<Error> Cause() const;
  // The last error reached by following causes.
  Error Root() const;
  // The verbose form: the text, then every recorded call stack along the chain.
  std::string Verbose() const;

  const ErrorNode& node() const { return *node_; }
  const std::shared_ptr<const ErrorNode>& node_ptr() const { return node_; }

  // True when this error, or an error in its chain, is the same error value as
  // `target` (sentinels such as Cancelled() compare this way).
  bool Is(const Error& target) const;

  // The first node of type T along the chain, or null.
  template <typename T>
  std::shared_ptr<const T> Find() const {
    for (auto n = node_; n; n = n->Cause()) {
      if (auto t = std::dynamic_pointer_cast<const T>(n)) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string_view text) { return Fail(Error::New(text)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Error::New(fmt::format(format, std::forward<Args>(args)...)));
}
inline Status Ok() { return {}; }

// The error of an operation whose context was cancelled, and of one whose
// deadline passed.
const Error& Cancelled();
const Error& DeadlineExceeded();
// "implement me": what an operation of a contract answers where this build
// does not provide it.
const Error& ImplementMe();

// An ordered list of errors that is itself an error.
class Errors {
 public:
  Errors() = default;
  explicit Errors(std::vector<Error> errors) : errors_(std::move(errors)) {}
  void Add(Error e) { errors_.push_back(std::move(e)); }
  bool empty() const { return errors_.empty(); }
  size_t size() const { return errors_.size(); }
  const std::vector<Error>& items() const { return errors_; }
  // One error: its text; otherwise "Multiple Errors: " and every text joined by ",".
  std::string Text() const;
  // Nothing for an empty list, the single error for a list of one, else the list.
  std::optional<Error> ToError() const;

 private:
  std::vector<Error> errors_;
};

// Records the current call stack (symbolised), skipping `skip` frames.
std::string CaptureStack(int skip = 1);

}  // namespace tavix

template <>
struct fmt::formatter<tavix::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavix::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
