// OData filter texts for Microsoft Graph queries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::define {

// field in ('a','b''c'): each value in single quotes with its own single
// quotes doubled, joined by "," without blanks. The field name is written as
// given. An empty list gives "field in ()".
std::string FilterIn(std::string_view field, const std::vector<std::string>& values);

}  // namespace tavix::define
