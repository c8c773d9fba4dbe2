// The stores' upper- and lower-casing of stored texts and search keys: the
// simple Unicode mapping of lib/strings.
#pragma once

#include "lib/strings/upper_case.h"

namespace tavix::db {

using strings::FirstCodePoints;
using strings::ToLowerSimple;
using strings::ToUpperSimple;

}  // namespace tavix::db
