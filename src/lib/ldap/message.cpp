/*
 * Encodes and decodes the paging control's BER value with liblber, and looks up controls and
 * normalizes filters for the code that builds and reads messages.
 */
#include "lib/ldap/message.h"

#include <lber.h>

#include "lib/strings/ldap_filter.h"

namespace tavix::ldap {

// The value is a sequence of an integer and an octet string: size 100 with an empty cookie gives
// 30 05 02 01 64 04 00.
Control PagingControl(uint32_t size, std::string_view cookie) {
  Control control;
  control.oid = std::string(kPagingOid);
  control.critical = false;
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  berval value{cookie.size(), const_cast<char*>(cookie.data())};
  berval* flat = nullptr;
  if (ber != nullptr && ber_printf(ber, "{iO}", static_cast<ber_int_t>(size), &value) != -1 &&
      ber_flatten(ber, &flat) == 0) {
    control.value.assign(flat->bv_val, flat->bv_len);
    ber_bvfree(flat);
  }
  if (ber != nullptr) ber_free(ber, 1);
  return control;
}

std::optional<PagingValue> ParsePagingControl(const Control& control) {
  berval in{control.value.size(), const_cast<char*>(control.value.data())};
  BerElement* ber = ber_init(&in);
  if (ber == nullptr) return std::nullopt;
  ber_int_t size = 0;
  berval cookie{0, nullptr};
  std::optional<PagingValue> out;
  if (ber_scanf(ber, "{io}", &size, &cookie) != LBER_ERROR) {
    out = PagingValue{static_cast<uint32_t>(size), std::string()};
    if (cookie.bv_val != nullptr) out->cookie.assign(cookie.bv_val, cookie.bv_len);
  }
  // The "o" format allocates the cookie, so it is released here whether or not the scan succeeded.
  if (cookie.bv_val != nullptr) ber_memfree(cookie.bv_val);
  ber_free(ber, 1);
  return out;
}

// The result points into the vector and is valid only while that is unchanged.
const Control* FindControl(const std::vector<Control>& controls, std::string_view oid) {
  for (const auto& c : controls) {
    if (c.oid == oid) return &c;
  }
  return nullptr;
}

// Strips a pair only when the first two parentheses close at the last two positions: "((uid=a))"
// loses one pair, while "((a=1)(b=2))" stays, as its second parenthesis closes at 5, not 10.
std::string UnwrapFilter(std::string_view filter) {
  while (filter.size() >= 4 && filter.front() == '(' && filter[1] == '(' &&
         strings::ClosingParenthesis(filter, 0) == filter.size() - 1 &&
         strings::ClosingParenthesis(filter, 1) == filter.size() - 2) {
    filter = filter.substr(1, filter.size() - 2);
  }
  return std::string(filter);
}

}  // namespace tavix::ldap
