/*
 * Parses a JSON document, shortens chosen string values in the parsed tree and writes the tree
 * back as indented text. The base class does the work in Mask, which checks the depth, parses,
 * walks and writes; its two subclasses differ only in Matches, which decides by key name. The
 * single-value functions at the end can be used without a document, and the walk calls one of them
 * for each string it shortens.
 */
#include "lib/mask/json_string_mask.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "lib/jsontext/json_text.h"
#include "lib/jsontext/nesting.h"
#include "lib/jsontext/utf8.h"

namespace tavix::mask {
namespace {

using nlohmann::json;

std::string Join(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size() + 3);
  out.append(head).append("***").append(tail);
  return out;
}

// Writes `value` with one blank of indentation per level.
void WriteIndented(std::string& out, const json& value, int depth) {
  // The closing bracket is written at the container's own depth, its contents one deeper. For
  // {"a":[1]} the name stands after one blank, the 1 after two and the "]" after one again.
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d), ' ');
  };
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {  // std::map: ascending names
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        jsontext::AppendJsonString(out, k);
        out += ": ";
        WriteIndented(out, v, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteIndented(out, v, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case json::value_t::string:
      jsontext::AppendJsonString(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Numbers are double-precision values, as the document was read.
      jsontext::AppendJsonNumber(out, value.get<double>());
      return;
    default:
      out += "null";
  }
}

class jsonStringMaskBase : public JsonDocumentMask {
 public:
  Result<std::string> Mask(std::string_view document) const override {
    // The walk and the writer below recurse through the document.
    if (jsontext::NestedDeeperThan(document)) {
      return Failf("JSON nested deeper than {} levels", jsontext::kMaxNesting);
    }
    json value;
    try {
      // Text from a directory may hold broken UTF-8; it is read as U+FFFD.
      value = json::parse(jsontext::ValidUtf8(document));
    } catch (const json::exception& e) {
      return Fail(e.what());
    }
    Walk("", value);
    if (value.is_null()) return std::string("nil");
    std::string out;
    WriteIndented(out, value, 0);
    return out;
  }

 protected:
  virtual bool Matches(std::string_view key) const = 0;

 private:
  // Carries down the key that governs a value: an object member uses its own name, an array
  // element inherits the array's. In {"ids":["abcdef"]} the element is tested against "ids" and
  // becomes "ab***ef". The document's top value starts with the empty key. Numbers, booleans and
  // null keep their values whatever the key.
  void Walk(std::string_view key, json& value) const {
    if (value.is_object()) {
      for (auto& [k, v] : value.items()) Walk(k, v);
    } else if (value.is_array()) {
      for (auto& v : value) Walk(key, v);
    } else if (value.is_string() && Matches(key)) {
      // The shortened copy is complete before the assignment replaces the string it was read from.
      value = MaskJsonString(value.get_ref<const std::string&>());
    }
  }
};

class DefaultJsonStringMask : public jsonStringMaskBase {
 protected:
  // Only the ending counts, and case matters: "user_id" and "grid" both match "id", while "userId"
  // matches no suffix. The empty key of the top value matches none either.
  bool Matches(std::string_view key) const override {
    static constexpr std::array<std::string_view, 14> kSuffixes = {
        "name", "id",    "mac",   "ids", "email",  "ip", "avatar",
        "icon", "token", "alias", "url", "domain", "dn", "endpoint"};
    return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                       [&](std::string_view s) { return key.ends_with(s); });
  }
};

class JsonStringMask : public jsonStringMaskBase {
 public:
  explicit JsonStringMask(std::vector<std::string> keys) : keys_(std::move(keys)) {}

 protected:
  // Whole names are compared, case included, so an empty list masks nothing.
  bool Matches(std::string_view key) const override {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace

std::unique_ptr<JsonDocumentMask> NewDefaultJsonStringMask() {
  return std::make_unique<DefaultJsonStringMask>();
}

std::unique_ptr<JsonDocumentMask> NewJsonStringMask(std::vector<std::string> keys) {
  return std::make_unique<JsonStringMask>(std::move(keys));
}

// The tests run from short to long, so each branch knows a lower bound for n and the kept ends
// cannot overlap: "abc" gives "a***c", "abcde" gives "ab***de" and "abcdefghi" gives
// "abcd***fghi".
std::string MaskJsonString(std::string_view v) {
  size_t n = v.size();
  if (n == 0) return {};
  if (n <= 2) return Join(v.substr(0, 1), "");
  if (n <= 4) return Join(v.substr(0, 1), v.substr(n - 1));
  if (n <= 8) return Join(v.substr(0, 2), v.substr(n - 2));
  return Join(v.substr(0, 4), v.substr(n - 4));
}

std::string MaskPii(std::string_view v) {
  size_t n = v.size();
  if (n == 0) return {};
  // Unlike in MaskJsonString, nothing of a value this short is kept: "abcd" gives "***", and
  // "abcde" gives "abcd***".
  if (n <= 4) return "***";
  if (n <= 8) return Join(v.substr(0, 4), "");
  return Join(v.substr(0, 4), v.substr(n - 4));
}

}  // namespace tavix::mask
