/*
 * Converts stored text to typed values. The typed getters of Data return its stored error before
 * they look at the value, then parse strictly; the forms that take a default replace either kind
 * of failure with it.
 */
#include "lib/ldb/level_db.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace tavix::ldb {

const Error& ErrNotFound() {
  static const Error e = Error::New("leveldb: not found");
  return e;
}

bool IsNotFound(const Error& err) { return err.Is(ErrNotFound()); }

std::optional<bool> ParseBoolText(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseIntText(std::string_view t) {
  // Index of the first digit; for an empty text or a lone sign it equals the size, which the next
  // check rejects.
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j) {
    // Checked up front because strtoll would skip leading blanks and stop quietly at trailing
    // text, reading "12x" as 12.
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long long v = std::strtoll(std::string(t).c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

Result<std::string> Data::Get() const {
  if (err_) return Fail(*err_);
  return value_;
}

Result<int64_t> Data::GetInt64() const {
  if (err_) return Fail(*err_);
  auto v = ParseIntText(value_);
  if (!v) return Failf("strconv.ParseInt: parsing {:?}: invalid syntax", value_);
  return *v;
}

Result<int> Data::GetInt() const {
  auto v = GetInt64();
  if (!v) return Fail(v.error());
  // With a 32-bit int, "3000000000" parses as an int64_t but is refused here instead of being cut
  // off by the cast.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Failf("strconv.Atoi: parsing {:?}: value out of range", value_);
  }
  return static_cast<int>(*v);
}

Result<bool> Data::GetBool() const {
  if (err_) return Fail(*err_);
  auto v = ParseBoolText(value_);
  if (!v) return Failf("strconv.ParseBool: parsing {:?}: invalid syntax", value_);
  return *v;
}

std::string Data::GetStringD(std::string def) const { return err_ ? def : value_; }
int Data::GetIntD(int def) const { return GetInt().value_or(def); }
int64_t Data::GetInt64D(int64_t def) const { return GetInt64().value_or(def); }
bool Data::GetBoolD(bool def) const { return GetBool().value_or(def); }

Data NewDataInt(std::string key, int64_t n) { return Data(std::move(key), std::to_string(n)); }

}  // namespace tavix::ldb
