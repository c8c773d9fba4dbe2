// Upper-casing of stored texts and search keys (see lib/strings/upper_case.h).
#pragma once

#include "lib/strings/upper_case.h"

namespace tavix::db {

using strings::FirstCodePoints;
using strings::ToUpperSimple;

}  // namespace tavix::db
