// A bound on the nesting of JSON text from outside, checked on the raw bytes
// before any parser builds a tree: deep trees are copied, written and freed
// by recursion, which a hostile document could drive past the stack.
#pragma once

#include <string_view>

namespace tavix::jsontext {

// Deepest nesting of arrays and objects that outside JSON may have.
inline constexpr int kMaxNesting = 64;

// True when the arrays and objects of `json` (outside quoted texts) nest
// deeper than `max_depth`. Text that is not JSON is scanned all the same.
bool NestedDeeperThan(std::string_view json, int max_depth = kMaxNesting);

}  // namespace tavix::jsontext
