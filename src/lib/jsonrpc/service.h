// Typed description of served methods. Method(name, function) reads the
// function's signature: an optional leading `const Context&`, then
// arguments decoded from JSON (a std::optional argument may be left out);
// results void, Status, Result<T> or a plain T. Any other result (a pair or
// tuple, standing for two values) does not qualify, and the method is not
// exposed. A method that throws is contained: the caller gets -32000
// "RPC method <name> crashed: <what>\n". A method with a leading context
// that returns Result<SubscriptionPtr> is a subscription: the peer reaches it
// through "<service>_subscribe" with its name as the first argument.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/jsonrpc/args_json.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/registry.h"
#include "lib/jsonrpc/subscription.h"

namespace tavix::jsonrpc {
namespace service_internal {

template <typename T>
struct IsPairLike : std::false_type {};
template <typename A, typename B>
struct IsPairLike<std::pair<A, B>> : std::true_type {};
template <typename... A>
struct IsPairLike<std::tuple<A...>> : std::true_type {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename T>
struct OptionalOf {
  using type = void;
};
template <typename T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

template <typename A>
ArgSpec SpecFor() {
  using D = std::decay_t<A>;
  if constexpr (!std::is_void_v<typename OptionalOf<D>::type>) {
    using T = typename OptionalOf<D>::type;
    ArgSpec spec = JsonArg<T>(true);
    auto inner = spec.decode;
    spec.decode = [inner](std::string_view raw) -> Result<std::any> {
      if (raw == "null") return std::any();
      auto v = inner(raw);
      if (!v) return Fail(v.error());
      return std::any(std::optional<T>(std::any_cast<T>(*v)));
    };
    return spec;
  } else {
    return JsonArg<D>(false);
  }
}

template <typename A>
std::decay_t<A> Take(std::any& v) {
  using D = std::decay_t<A>;
  if constexpr (!std::is_void_v<typename OptionalOf<D>::type>) {
    if (!v.has_value()) return D{};
    return std::any_cast<D>(v);
  } else {
    return std::any_cast<D>(v);
  }
}

template <typename T>
std::string Encode(const T& v) {
  if constexpr (std::is_same_v<T, SubscriptionPtr>) {
    return v ? v->MarshalJSON() : std::string("null");
  } else {
    nlohmann::json j = v;
    return EncodeJson(j);
  }
}

template <typename R, bool kCtx, typename... A>
std::optional<Callback> Build(std::function<R(A...)> fn) {
  if constexpr (IsPairLike<std::decay_t<R>>::value) {
    return std::nullopt;
  } else {
    Callback cb;
    cb.is_subscribe = kCtx && std::is_same_v<std::decay_t<R>, Result<SubscriptionPtr>>;
    constexpr size_t kSkip = kCtx ? 1 : 0;
    using Args = std::tuple<A...>;
    [&]<size_t... I>(std::index_sequence<I...>) {
      cb.args = {SpecFor<std::tuple_element_t<I + kSkip, Args>>()...};
    }
    (std::make_index_sequence<sizeof...(A) - kSkip>());
    cb.fn = [fn](const Context& ctx, std::vector<std::any>& args) -> CallOutcome {
      try {
        auto invoke = [&]<size_t... I>(std::index_sequence<I...>)->R {
          if constexpr (kCtx) {
            return fn(ctx, Take<std::tuple_element_t<I + kSkip, Args>>(args[I])...);
          } else {
            return fn(Take<std::tuple_element_t<I + kSkip, Args>>(args[I])...);
          }
        };
        constexpr auto seq = std::make_index_sequence<sizeof...(A) - kSkip>();
        if constexpr (std::is_void_v<R>) {
          invoke(seq);
          return {std::string("null"), std::nullopt};
        } else if constexpr (std::is_same_v<std::decay_t<R>, Status>) {
          Status s = invoke(seq);
          if (!s) return {Fail(s.error()), std::nullopt};
          return {std::string("null"), std::nullopt};
        } else if constexpr (IsResult<std::decay_t<R>>::value) {
          auto r = invoke(seq);
          if (!r) return {Fail(r.error()), std::nullopt};
          return {Encode(*r), std::nullopt};
        } else {
          return {Encode(invoke(seq)), std::nullopt};
        }
      } catch (const std::exception& e) {
        return {Fail(e.what()), CaptureStack(), e.what()};
      } catch (...) {
        return {Fail("unknown fault"), CaptureStack(), "unknown fault"};
      }
    };
    return cb;
  }
}

}  // namespace service_internal

// Describes one method of a receiver; `name` is the method's own name (the
// peer calls it with the first character lowered).
template <typename R, typename... A>
MethodDesc Method(std::string name, std::function<R(A...)> fn) {
  constexpr bool kCtx = [] {
    if constexpr (sizeof...(A) == 0) {
      return false;
    } else {
      return std::is_same_v<std::tuple_element_t<0, std::tuple<A...>>, const Context&>;
    }
  }();
  return {std::move(name), service_internal::Build<R, kCtx, A...>(std::move(fn))};
}

}  // namespace tavix::jsonrpc
