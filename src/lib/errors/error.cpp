#include "lib/errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tavix {
namespace {

// Return addresses recorded where an error is made. Turning them into names
// costs far more than recording them, so that waits until a verbose text asks
// for it; most errors are never printed with their stack.
class RawStack {
 public:
  RawStack() = default;
  // The frames of the calling function's callers, skipping `skip` of them.
  // Always inlined, so that it adds no frame of its own.
  [[gnu::always_inline]] static inline RawStack Capture(int skip) {
    RawStack s;
    int n = backtrace(s.frames_.data(), static_cast<int>(s.frames_.size()));
    s.begin_ = std::min(n, skip);
    s.end_ = n;
    return s;
  }
  std::string Symbolised() const;

 private:
  std::array<void*, 64> frames_{};
  int begin_ = 0;
  int end_ = 0;
};

class PlainNode : public ErrorNode {
 public:
  PlainNode(std::string text, RawStack stack) : text_(std::move(text)), stack_(stack) {}
  std::string Text() const override { return text_; }
  std::string Stack() const override { return stack_.Symbolised(); }

 private:
  std::string text_;
  RawStack stack_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::shared_ptr<const ErrorNode> cause, std::string text, RawStack stack)
      : cause_(std::move(cause)), text_(std::move(text)), stack_(stack) {}
  std::string Text() const override { return text_ + ": " + cause_->Text(); }
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_; }
  std::string Stack() const override { return stack_.Symbolised(); }

 private:
  std::shared_ptr<const ErrorNode> cause_;
  std::string text_;
  RawStack stack_;
};

class ListNode : public ErrorNode {
 public:
  explicit ListNode(Errors list) : list_(std::move(list)) {}
  std::string Text() const override { return list_.Text(); }

 private:
  Errors list_;
};

// Demangles one line of backtrace_symbols: "binary(symbol+0x12) [0x...]".
std::string Demangle(const char* line) {
  std::string s(line);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return s;
  std::string out = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return out;
}

// One frame per line, each line a tab, the demangled symbol and a line feed.
std::string SymbolisedFrames(void* const* frames, int n) {
  std::string out;
  if (n <= 0) return out;
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += Demangle(symbols[i]);
    out += "\n";
  }
  std::free(symbols);
  return out;
}

std::string RawStack::Symbolised() const {
  return SymbolisedFrames(frames_.data() + begin_, end_ - begin_);
}

}  // namespace

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  int first = std::min(n, skip + 1);
  return SymbolisedFrames(frames + first, n - first);
}

Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {
  if (!node_) node_ = std::make_shared<PlainNode>("", RawStack());
}

// The stacks of New and WrapWithStack start two frames above them, as
// CaptureStack(2) called from them would.
Error Error::New(std::string_view text) {
  return Error(std::make_shared<PlainNode>(std::string(text), RawStack::Capture(2)));
}

Error Error::Wrap(const Error& cause, std::string_view text) {
  return Error(std::make_shared<WrapNode>(cause.node_, std::string(text), RawStack()));
}

Error Error::WrapWithStack(const Error& cause, std::string_view text) {
  return Error(std::make_shared<WrapNode>(cause.node_, std::string(text), RawStack::Capture(2)));
}

std::optional<Error> Error::Cause() const {
  auto c = node_->Cause();
  if (!c) return std::nullopt;
  return Error(c);
}

Error Error::Root() const {
  auto n = node_;
  while (auto c = n->Cause()) n = c;
  return Error(n);
}

std::string Error::Verbose() const {
  std::string out = Text();
  for (auto n = node_; n; n = n->Cause()) {
    auto stack = n->Stack();
    if (!stack.empty()) {
      out += "\n";
      out += stack;
    }
  }
  return out;
}

bool Error::Is(const Error& target) const {
  for (auto n = node_; n; n = n->Cause()) {
    if (n == target.node_) return true;
  }
  return false;
}

// The sentinels are never destroyed: threads still running at exit may
// return them.
const Error& Cancelled() {
  static const Error& e = *new Error(std::make_shared<PlainNode>("context canceled", RawStack()));
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e =
      *new Error(std::make_shared<PlainNode>("context deadline exceeded", RawStack()));
  return e;
}

const Error& ImplementMe() {
  static const Error& e = *new Error(std::make_shared<PlainNode>("implement me", RawStack()));
  return e;
}

std::string Errors::Text() const {
  if (errors_.size() == 1) return errors_[0].Text();
  std::string out = "Multiple Errors: ";
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += ",";
    out += errors_[i].Text();
  }
  return out;
}

std::optional<Error> Errors::ToError() const {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return errors_[0];
  return Error(std::make_shared<ListNode>(*this));
}

}  // namespace tavix
