/*
 * Builds coded errors around ordinary error chains and finds them again. NewError settles code,
 * extra map and reason from its cause and keeps them in a CodedNode that handles share. Such a
 * node ends a walk along the chain, so lookups stop at the outermost one, while its text and
 * stacks come from the error it wraps. Setters give a handle a new node, yet the ExtraMap stays
 * shared between them and does its own locking.
 */
#include "lib/errors/errs.h"

#include <nlohmann/json.hpp>

namespace tavix::errs {

// The letter after "CODE_DIRECTORY_" decides the class, so naming a new code also settles how
// NewError fills its reason and whether newResp shows it. "CODE_DIRECTORY_PANIC" matches no prefix
// and stays unclassified.
ErrorType TypeOf(std::string_view code) {
  if (code.starts_with("CODE_DIRECTORY_S")) return ErrorType::kSystem;
  if (code.starts_with("CODE_DIRECTORY_C")) return ErrorType::kClient;
  if (code.starts_with("CODE_DIRECTORY_U")) return ErrorType::kUpstream;
  return ErrorType::kUnclassified;
}

std::optional<ExtraValue> ExtraMap::Load(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ExtraMap::Store(const std::string& key, ExtraValue value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

std::pair<ExtraValue, bool> ExtraMap::LoadOrStore(const std::string& key, ExtraValue value) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = values_.emplace(key, std::move(value));
  return {it->second, !inserted};
}

std::optional<ExtraValue> ExtraMap::LoadAndDelete(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  ExtraValue v = std::move(it->second);
  values_.erase(it);
  return v;
}

void ExtraMap::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
}

std::optional<ExtraValue> ExtraMap::Swap(const std::string& key, ExtraValue value) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(key, std::move(value));
    return std::nullopt;
  }
  ExtraValue previous = std::exchange(it->second, std::move(value));
  return previous;
}

bool ExtraMap::CompareAndSwap(const std::string& key, const ExtraValue& old_value,
                              ExtraValue new_value) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  // A missing key fails even against a monostate `old_value`. Variants must hold the same type to
  // be equal: int64_t 1 does not match double 1.0.
  if (it == values_.end() || it->second != old_value) return false;
  it->second = std::move(new_value);
  return true;
}

bool ExtraMap::CompareAndDelete(const std::string& key, const ExtraValue& old_value) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end() || it->second != old_value) return false;
  values_.erase(it);
  return true;
}

void ExtraMap::Range(const std::function<bool(const std::string&, const ExtraValue&)>& fn) const {
  // Walking a copy lets `fn` call back into this map without deadlocking on the mutex; changes
  // made meanwhile are not seen.
  std::map<std::string, ExtraValue> copy;
  {
    std::lock_guard lock(mu_);
    copy = values_;
  }
  for (const auto& [k, v] : copy) {
    if (!fn(k, v)) return;
  }
}

CodedNode::CodedNode(ErrorCode code, tavix::Error wrapped, std::string reason,
                     std::shared_ptr<ExtraMap> extras)
    : code_(std::move(code)),
      reason_(std::move(reason)),
      wrapped_(std::move(wrapped)),
      extras_(std::move(extras)) {}

std::string CodedNode::Stack() const {
  std::string out;
  // Verbose() cannot walk past this node, so the stacks below it are joined here. A nested coded
  // node adds its own in the same way.
  for (auto n = wrapped_.node_ptr(); n; n = n->Cause()) out += n->Stack();
  return out;
}

void Error::SetErrorCode(ErrorCode code) {
  // The wrapped error is reused, so Text() still begins with the code given at construction, not
  // the new one.
  node_ = std::make_shared<CodedNode>(std::move(code), node_->wrapped(), node_->reason(),
                                      node_->extras());
}

void Error::SetErrorReason(std::string reason) {
  node_ = std::make_shared<CodedNode>(node_->code(), node_->wrapped(), std::move(reason),
                                      node_->extras());
}

std::string Error::ErrorStackTrace() const { return AsError().Verbose(); }

bool Error::Is(const tavix::Error& target) const {
  auto other = FindCoded(target);
  return other && other->GetErrorCode() == GetErrorCode();
}

std::string Error::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["code"] = GetErrorCode();
  // The wrapped error is the cause with the code as its message: plain text.
  j["error"] = node_->wrapped().Text();
  j["reason"] = GetReason();
  // Invalid UTF-8 is replaced, where the default handler would throw while an error is being
  // reported.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Error> FindCoded(const tavix::Error& err) {
  if (auto coded = err.Find<CodedNode>()) {
    return Error(std::const_pointer_cast<CodedNode>(coded));
  }
  return std::nullopt;
}

std::optional<WrappedCode> GetWrappedErrorCode(const std::optional<tavix::Error>& err) {
  if (!err) return std::nullopt;
  auto coded = err->Find<CodedNode>();
  if (!coded) return std::nullopt;
  return WrappedCode{coded->code(), coded->extras(), coded->reason()};
}

Error NewError(std::string_view code, std::optional<tavix::Error> cause) {
  if (code.empty()) {
    throw std::invalid_argument("error code is required when constructing *errs.Error");
  }
  ErrorCode final_code(code);
  std::shared_ptr<ExtraMap> extras;
  std::string reason;
  auto inner = GetWrappedErrorCode(cause);
  if (inner) {
    // The inner code wins, but the text below still gets the outer one: wrapping a
    // CODE_DIRECTORY_NOT_REGISTERED error with CODE_DIRECTORY_ERROR keeps the former as code and
    // reads "CODE_DIRECTORY_ERROR: CODE_DIRECTORY_NOT_REGISTERED...".
    final_code = inner->code;
    extras = inner->extras;
  }
  std::optional<tavix::Error> wrapped;
  if (cause) {
    wrapped = tavix::Error::WrapWithStack(*cause, code);
    if (inner) reason = inner->reason;
    // The reason comes from the inner coded error, else from explained words, else, for system and
    // upstream codes, from the root's text: "write: disk full" gives "disk full". Client and
    // unclassified codes skip that last step and may end with an empty reason.
    if (reason.empty()) {
      if (auto explained = cause->Find<ExplainedNode>()) reason = explained->words();
    }
    auto type = TypeOf(final_code);
    if (reason.empty() && (type == ErrorType::kSystem || type == ErrorType::kUpstream)) {
      reason = cause->Root().Text();
    }
  } else {
    wrapped = tavix::Error::New(code);
  }
  if (!extras) extras = std::make_shared<ExtraMap>();
  return Error(std::make_shared<CodedNode>(std::move(final_code), std::move(*wrapped),
                                           std::move(reason), std::move(extras)));
}

tavix::Error Explain(tavix::Error cause, std::string words) {
  return tavix::Error(std::make_shared<ExplainedNode>(std::move(cause), std::move(words)));
}

bool Explained(const tavix::Error& err) {
  if (err.Find<ExplainedNode>()) return true;
  auto coded = err.Find<CodedNode>();
  // Find stops at a coded node, so the chain it wraps needs a search of its own.
  return coded && coded->wrapped().Find<ExplainedNode>() != nullptr;
}

Error NewErrorByMsg(std::string_view code, std::string_view text) {
  return NewError(code, tavix::Error::New(text));
}

Error GetCodeErr(const std::optional<tavix::Error>& err) {
  if (!err) return NewError(kCodeError);
  // Text wrapped around the coded error is dropped here, as the handle points at the inner node.
  if (auto coded = FindCoded(*err)) return *coded;
  return NewError(kCodeError, *err);
}

bool IsCode(const std::optional<tavix::Error>& err, std::string_view code) {
  auto found = GetWrappedErrorCode(err);
  return found && found->code == code;
}

std::shared_ptr<const CodeErrorNode> AsCode(const tavix::Error& err) {
  return err.Find<CodeErrorNode>();
}

std::pair<std::optional<tavix::Error>, bool> CodeToCancelledTimeoutError(
    const std::optional<tavix::Error>& err) {
  if (!err) return {std::nullopt, false};
  // The match is by identity along the chain, so a sentinel beneath a coded node is not seen. The
  // answer is built on a fresh cause and keeps nothing of the original chain.
  if (err->Is(Cancelled())) {
    return {NewError(kCodeRequestCancel, tavix::Error::New("request cancelled")).AsError(), true};
  }
  if (err->Is(DeadlineExceeded())) {
    return {NewError(kCodeRequestTimeout, tavix::Error::New("request cancelled")).AsError(), true};
  }
  return {err, false};
}

}  // namespace tavix::errs
