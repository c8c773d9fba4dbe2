// The typed side of an operation: its parameter record filled from the bound
// values and the function a controller method is wrapped in.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/api.h"
#include "api/responders.h"

namespace tavix::api {

// Copying bound values into the members of a parameter record. An absent
// value leaves the member as the record was made (unset, zero or default).
inline void TakeText(const BoundValue& v, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v)) out = *s;
}
inline void TakeOptText(const BoundValue& v, std::optional<std::string>& out) {
  if (auto* s = std::get_if<std::string>(&v)) out = *s;
}
template <std::integral I>
void TakeInt(const BoundValue& v, I& out) {
  if (auto* n = std::get_if<int64_t>(&v)) out = static_cast<I>(*n);
}
template <std::integral I>
void TakeOptInt(const BoundValue& v, std::optional<I>& out) {
  if (auto* n = std::get_if<int64_t>(&v)) out = static_cast<I>(*n);
}
inline void TakeOptBool(const BoundValue& v, std::optional<bool>& out) {
  if (auto* b = std::get_if<bool>(&v)) out = *b;
}
inline void TakeFile(const BoundValue& v, std::optional<FilePart>& out) {
  if (auto* f = std::get_if<FilePart>(&v)) out = *f;
}
// A body held by reference: set only when a body was bound.
template <typename T>
void TakeRef(const BoundValue& v, std::optional<T>& out) {
  if (auto* b = std::get_if<TypedBody>(&v); b != nullptr && b->value) out = *b->As<T>();
}
// A body held as the decoder stores it (lists, and the inline bodies by value).
template <typename T>
void TakeSame(const BoundValue& v, T& out) {
  if (auto* b = std::get_if<TypedBody>(&v); b != nullptr && b->value) out = *b->As<T>();
}

// `<Op>HandlerFunc`: a function of the operation's parameter record that
// answers with a responder. It fills a handler slot of the API object.
template <typename P>
class HandlerFunc {
 public:
  using Fn = std::function<Result<ResponderPtr>(P)>;

  template <typename F>
  requires std::invocable<F&, P> &&(!std::same_as<std::decay_t<F>, HandlerFunc>)HandlerFunc(F f)
      : fn_(std::move(f)) {}

  Result<ResponderPtr> Handle(P params) const { return fn_(std::move(params)); }
  // The slot's form: the record made from the values bound for the request.
  Result<ResponderPtr> operator()(OperationParams& bound) const { return fn_(P::From(bound)); }

 private:
  Fn fn_;
};

}  // namespace tavix::api
