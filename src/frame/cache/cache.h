// `Cache`: the process's in-memory store of short-lived shared state. Values
// are kept as JSON text under text keys, each with its own time to live, so
// every read decodes a fresh copy. The context arguments are not used.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"
#include "lib/utils/self_encoding.h"

namespace tavix::cache {

using Duration = clock::Duration;

// The stored text that marks a cached "not found".
inline constexpr std::string_view kPlaceholder = "*";
// "cache: placeholder": what Get answers for a key that holds the placeholder.
const Error& ErrPlaceholder();

class Cache {
 public:
  virtual ~Cache() = default;

  // Removes each key; a missing key is no error.
  virtual Status Del(const Context& ctx, const std::vector<std::string>& keys) = 0;

  // Decodes the stored value into `target`. A missing or expired key is a miss:
  // success with the target untouched.
  template <typename T>
  Status Get(const Context& ctx, std::string_view key, T& target) {
    std::optional<std::string> text = GetText(ctx, key);
    if (!text) return Ok();
    if (*text == kPlaceholder) return Fail(ErrPlaceholder());
    if constexpr (utils::SelfEncoding<T>) {
      if (auto st = target.UnmarshalBinary(*text); !st) {
        return Fail(Error::Wrapf(st.error(), "unmarshal cache value of {} err", key));
      }
      return Ok();
    } else {
      try {
        nlohmann::json::parse(*text).get_to(target);
        return Ok();
      } catch (const std::exception& e) {
        return Fail(Error::Wrapf(Error::New(e.what()), "unmarshal cache value of {} err", key));
      }
    }
  }

  // Stores the value's JSON, replacing any entry; a time to live of zero or
  // less never expires. A value that cannot be encoded stores nothing.
  template <typename T>
  Status Set(const Context& ctx, std::string_view key, const T& value, Duration ttl) {
    auto text = Encode(value);
    if (!text) return Fail(text.error());
    SetText(ctx, key, std::move(*text), ttl);
    return Ok();
  }

  // Stores the value only when the key holds no live entry, in one step:
  // true when this call stored it.
  template <typename T>
  Result<bool> SetIfAbsent(const Context& ctx, std::string_view key, const T& value, Duration ttl) {
    auto text = Encode(value);
    if (!text) return Fail(text.error());
    return SetTextIfAbsent(ctx, key, std::move(*text), ttl);
  }

  // Deletes the entry only while it holds `value`, in one step: true when
  // this call deleted it.
  template <typename T>
  Result<bool> DelIfHolding(const Context& ctx, std::string_view key, const T& value) {
    auto text = Encode(value);
    if (!text) return Fail(text.error());
    return DelTextIfHolding(ctx, key, *text);
  }

  // Starts the entry's time to live again only while it holds `value`, in
  // one step: true when this call renewed it.
  template <typename T>
  Result<bool> RenewIfHolding(const Context& ctx, std::string_view key, const T& value,
                              Duration ttl) {
    auto text = Encode(value);
    if (!text) return Fail(text.error());
    return RenewTextIfHolding(ctx, key, *text, ttl);
  }

  // Part of the contract; the in-memory cache answers "implement me".
  virtual Status MultiGet(const Context& ctx, const std::vector<std::string>& keys,
                          nlohmann::json& target) = 0;
  virtual Status MultiSet(const Context& ctx, const std::map<std::string, nlohmann::json>& values,
                          Duration ttl) = 0;
  virtual Status SetCacheWithNotFound(const Context& ctx, std::string_view key) = 0;

  // The stored text of a live entry (JSON or the placeholder), or nothing.
  virtual std::optional<std::string> GetText(const Context& ctx, std::string_view key) = 0;
  virtual void SetText(const Context& ctx, std::string_view key, std::string text,
                       Duration ttl) = 0;
  virtual bool SetTextIfAbsent(const Context& ctx, std::string_view key, std::string text,
                               Duration ttl) = 0;
  virtual bool DelTextIfHolding(const Context& ctx, std::string_view key,
                                std::string_view text) = 0;
  virtual bool RenewTextIfHolding(const Context& ctx, std::string_view key, std::string_view text,
                                  Duration ttl) = 0;
  // How many entries are held now, expired ones not yet dropped included.
  virtual std::size_t Size() = 0;

 private:
  template <typename T>
  static Result<std::string> Encode(const T& value) {
    if constexpr (utils::SelfEncoding<T>) {
      auto text = value.MarshalBinary();
      if (!text) {
        return Fail(Error::Wrapf(text.error(), "marshal data err, value is {}", Describe(value)));
      }
      return text;
    } else {
      try {
        nlohmann::json j = value;
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (const std::exception& e) {
        return Fail(
            Error::Wrapf(Error::New(e.what()), "marshal data err, value is {}", Describe(value)));
      }
    }
  }
  template <typename T>
  static std::string Describe(const T& value) {
    if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", value);
    } else {
      return std::string("<") + typeid(T).name() + ">";
    }
  }
};

// An empty in-memory cache; the logger is not kept. `clock` (its monotonic
// time) decides expiry; none means the real clock.
std::unique_ptr<Cache> NewMemoryCache(log::LoggerPtr logger, clock::ClockPtr clock = nullptr);
// The cache built at start-up.
std::unique_ptr<Cache> NewCache(log::LoggerPtr logger);

}  // namespace tavix::cache
