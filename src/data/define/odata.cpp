/*
 * Builds the text of an OData "in" filter in one pass over the values.
 */
#include "data/define/odata.h"

namespace tavix::define {

std::string FilterIn(std::string_view field, const std::vector<std::string>& values) {
  std::string out(field);
  out += " in (";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '\'';
    for (char c : values[i]) {
      // Doubling keeps the quote from ending the literal early.
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
  out += ')';
  return out;
}

}  // namespace tavix::define
