#include "lib/errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace tavix {
namespace {

class PlainNode : public ErrorNode {
 public:
  PlainNode(std::string text, std::string stack)
      : text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_; }
  std::string Stack() const override { return stack_; }

 private:
  std::string text_;
  std::string stack_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::shared_ptr<const ErrorNode> cause, std::string text, std::string stack)
      : cause_(std::move(cause)), text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_ + ": " + cause_->Text(); }
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_; }
  std::string Stack() const override { return stack_; }

 private:
  std::shared_ptr<const ErrorNode> cause_;
  std::string text_;
  std::string stack_;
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

}  // namespace

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  if (symbols == nullptr) return out;
  for (int i = skip + 1; i < n; ++i) {
    out += "\t";
    out += Demangle(symbols[i]);
    out += "\n";
  }
  std::free(symbols);
  return out;
}

Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {
  if (!node_) node_ = std::make_shared<PlainNode>("", "");
}

Error Error::New(std::string_view text) {
  return Error(std::make_shared<PlainNode>(std::string(text), CaptureStack(2)));
}

Error Error::Wrap(const Error& cause, std::string_view text) {
  return Error(std::make_shared<WrapNode>(cause.node_, std::string(text), ""));
}

Error Error::WrapWithStack(const Error& cause, std::string_view text) {
  return Error(std::make_shared<WrapNode>(cause.node_, std::string(text), CaptureStack(2)));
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

const Error& Cancelled() {
  static const Error e(std::make_shared<PlainNode>("context canceled", ""));
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e(std::make_shared<PlainNode>("context deadline exceeded", ""));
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
