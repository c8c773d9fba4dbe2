// The API description the service carries, in its two forms: the served one
// (answered byte for byte at "/swagger.json") and the working one that the
// router and the operations are built from.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/errors/error.h"

namespace tavix::api {

// The embedded bytes of the two forms.
std::string_view ServedDescriptionBytes();
std::string_view WorkingDescriptionBytes();

struct Description {
  std::string_view served;  // the served form, unparsed
  std::shared_ptr<const nlohmann::ordered_json> served_doc;
  std::shared_ptr<const nlohmann::ordered_json> working;
};

// Parses both embedded forms. A form that does not parse, or lacks "paths" or
// "definitions", is an error naming the form.
Result<Description> LoadDescription();
// The same over given texts (for tests).
Result<Description> ParseDescription(std::string_view served, std::string_view working);

}  // namespace tavix::api
