/*
 * Parses the two JSON texts of the API description and checks their basic shape before use. The
 * served form is checked first, so its error is the one returned when both are bad.
 */
#include "api/description/description.h"

#include <nlohmann/json.hpp>

namespace tavix::api {
namespace {

Result<std::shared_ptr<const nlohmann::ordered_json>> ParseForm(std::string_view text,
                                                                std::string_view form) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Failf("the {} API description is not valid JSON", form);
  // The `contains` tests must come first, because indexing a missing key on a mutable document
  // would insert a null.
  if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object() ||
      !doc.contains("definitions") || !doc["definitions"].is_object()) {
    return Failf("the {} API description has no \"paths\" or \"definitions\" object", form);
  }
  return std::make_shared<const nlohmann::ordered_json>(std::move(doc));
}

}  // namespace

Result<Description> ParseDescription(std::string_view served, std::string_view working) {
  auto s = ParseForm(served, "served");
  if (!s) return Fail(s.error());
  auto w = ParseForm(working, "working");
  if (!w) return Fail(w.error());
  // `served` is kept as a view, so its text must outlive the result.
  return Description{served, std::move(*s), std::move(*w)};
}

Result<Description> LoadDescription() {
  return ParseDescription(ServedDescriptionBytes(), WorkingDescriptionBytes());
}

}  // namespace tavix::api
