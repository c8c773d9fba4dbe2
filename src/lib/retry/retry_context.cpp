/*
 * Keeps the state of a retry loop as type-erased values in one map, and supplies the default
 * logger, sleeper and end-of-loop errors. Setters and typed getters meet only through the four key
 * names, and a getter finds a value only when its stored type matches exactly. The logger and the
 * errors are function-local statics, built on first use and shared from then on.
 */
#include "lib/retry/retry.h"

namespace tavix::retry {
namespace {

constexpr std::string_view kRetryIndex = "retry_index";
constexpr std::string_view kLastTimestamp = "last_retry_timestamp";
constexpr std::string_view kLastInterval = "last_retry_interval";
constexpr std::string_view kLastError = "last_retry_error";

class NonLoggerImpl : public RetryLogger {
 public:
  void Debug(std::string_view) override {}
  void Warn(std::string_view) override {}
};

// Casting by pointer gives null instead of throwing, so an empty any and a value of another type
// both read as nothing: a long stored under "retry_index" reads as index 0.
template <typename T>
std::optional<T> Typed(const std::any& v) {
  if (const T* t = std::any_cast<T>(&v)) return *t;
  return std::nullopt;
}

}  // namespace

std::any RetryContextImpl::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

// Replaces an earlier value; a built-in key writes the slot its typed getter reads.
void RetryContextImpl::Put(std::string_view key, std::any value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

std::optional<Error> RetryContextImpl::GetLastRetryError() const {
  // Two layers of optional: the outer is empty when nothing was stored, the inner when a success
  // was recorded. Both come back as no error.
  auto v = Typed<std::optional<Error>>(Get(kLastError));
  return v ? *v : std::nullopt;
}
std::optional<Duration> RetryContextImpl::GetLastRetryInterval() const {
  return Typed<Duration>(Get(kLastInterval));
}
std::optional<TimePoint> RetryContextImpl::GetLastRetryTimestamp() const {
  return Typed<TimePoint>(Get(kLastTimestamp));
}
int RetryContextImpl::GetRetryIndex() const { return Typed<int>(Get(kRetryIndex)).value_or(0); }

void RetryContextImpl::SetLastRetryError(std::optional<Error> err) { Put(kLastError, err); }
void RetryContextImpl::SetLastRetryInterval(Duration interval) { Put(kLastInterval, interval); }
void RetryContextImpl::SetLastRetryTimestamp(TimePoint at) { Put(kLastTimestamp, at); }
void RetryContextImpl::SetRetryIndex(int index) { Put(kRetryIndex, index); }

std::shared_ptr<RetryLogger> NonLogger() {
  static const auto logger = std::make_shared<NonLoggerImpl>();
  return logger;
}

void DefaultSleeper(Duration d) {
  // Zero and negative waits return at once.
  if (d > Duration::zero()) clock::SystemClock()->SleepFor(d);
}

const Error& ErrGiveUpRetry() {
  static const Error e = Error::New("GiveUpRetry");
  return e;
}
const Error& ErrInvalidNextRetryInterval() {
  static const Error e = Error::New("InvalidNextRetryInterval");
  return e;
}
const Error& ErrExceedMaxRetryCount() {
  static const Error e = Error::New("ExceedMaxRetryCount");
  return e;
}

Option MaxRetryCount(int n) {
  return [n](RetryConfig& c) { c.Put("max_retry_count", n); };
}

}  // namespace tavix::retry
