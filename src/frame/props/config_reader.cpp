/*
 * Turns a JSON, YAML or properties document into a flat map from lower-case dotted keys to texts.
 * FormatForPath picks the format from the file name, and ParseConfig parses into a temporary map,
 * which it merges into the caller's map only once the whole document was accepted. The nested
 * formats are first scanned for bracket depth, because the later steps recurse. YAML is also
 * charged against a Budget while it is flattened, since aliases can make a small text expand
 * greatly.
 */
#include "frame/props/config_reader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "lib/strings/ascii.h"

namespace tavix::props {
namespace {

// Bounds of a parsed document: nesting (the parsers and the flattening
// recurse) and what YAML aliases may expand to.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxKeys = 100000;
constexpr size_t kMaxFlatBytes = 16 << 20;

Error TooDeep() { return Error::Newf("the document is nested deeper than {} levels", kMaxDepth); }
Error TooLarge() {
  return Error::Newf("the document expands to more than {} keys or {} bytes", kMaxKeys,
                     kMaxFlatBytes);
}

// The deepest nesting of brackets and braces outside quoted texts and
// comments; stops counting once past kMaxDepth. For YAML also the flow forms;
// block nesting is bounded by the file size through its indentation.
int BracketDepth(std::string_view text, bool yaml) {
  // In {"a":[1,[2]]} the depth reaches 3.
  int depth = 0, deepest = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\' && quote == '"') {
        // An escaped character is skipped, so \" does not end the text. Single-quoted YAML has no
        // backslash escapes.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // In YAML a quote opens a quoted text only where a token starts ("don't"
    // is plain text).
    bool token_start = !yaml || i == 0 ||
                       std::string_view(" \t\n[{,:").find(text[i - 1]) != std::string_view::npos;
    if ((c == '"' || (yaml && c == '\'')) && token_start) {
      quote = c;
    } else if (yaml && c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n')) {
      size_t eol = text.find('\n', i);
      if (eol == std::string_view::npos) break;
      i = eol;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDepth) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Counts what flattening produces, so that aliases cannot multiply it.
struct Budget {
  size_t nodes = 0;
  size_t bytes = 0;
  // The mapping {a: 1, b: 2} costs four nodes and four bytes, as each key and each scalar is
  // charged separately. Reaching a bound exactly is still allowed.
  bool Spend(size_t n) {
    ++nodes;
    bytes += n;
    return nodes <= kMaxKeys && bytes <= kMaxFlatBytes;
  }
};

// Only the new part is lowered, as the prefix has been through here already: "Log" and then
// "Level" give "log.level". Keys that differ only in case fall together.
std::string Join(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return strings::AsciiLower(key);
  return std::string(prefix) + "." + strings::AsciiLower(key);
}

// Recurses without a depth check of its own and relies on the scan in ParseConfig.
void FlattenJson(const nlohmann::json& node, const std::string& prefix, FlatConfig& out) {
  if (node.is_object()) {
    for (const auto& [k, v] : node.items()) FlattenJson(v, Join(prefix, k), out);
    return;
  }
  // A null produces no key, so a null in an override file leaves the earlier value in place.
  if (prefix.empty() || node.is_null()) return;
  if (node.is_string()) {
    out[prefix] = node.get<std::string>();
  } else if (node.is_array()) {
    std::string joined;
    for (size_t i = 0; i < node.size(); ++i) {
      if (i > 0) joined += ",";
      // Strings go in without quotes and other elements as JSON text, so [1,"a",true] becomes
      // "1,a,true".
      joined += node[i].is_string() ? node[i].get<std::string>() : node[i].dump();
    }
    out[prefix] = joined;
  } else {
    out[prefix] = node.dump();
  }
}

Status FlattenYaml(const YAML::Node& node, const std::string& prefix, FlatConfig& out,
                   Budget& budget, int depth) {
  // Needed besides the bracket scan, because indentation and aliases nest without brackets.
  if (depth > kMaxDepth) return Fail(TooDeep());
  switch (node.Type()) {
    case YAML::NodeType::Map:
      for (const auto& item : node) {
        // A key that cannot be read as text throws, which ParseConfig catches and turns into a
        // failure.
        std::string key = Join(prefix, item.first.as<std::string>());
        if (!budget.Spend(key.size())) return Fail(TooLarge());
        if (auto st = FlattenYaml(item.second, key, out, budget, depth + 1); !st) return st;
      }
      return Ok();
    case YAML::NodeType::Sequence: {
      std::string joined;
      bool first = true;
      for (const auto& item : node) {
        if (!first) joined += ",";
        first = false;
        if (item.IsScalar()) joined += item.as<std::string>();
        // The extra byte pays for the comma, and charging inside the loop stops a huge sequence
        // early.
        if (!budget.Spend(item.IsScalar() ? item.Scalar().size() + 1 : 1)) {
          return Fail(TooLarge());
        }
      }
      if (!prefix.empty()) out[prefix] = joined;
      return Ok();
    }
    case YAML::NodeType::Scalar:
      if (!budget.Spend(node.Scalar().size())) return Fail(TooLarge());
      if (!prefix.empty()) out[prefix] = node.as<std::string>();
      return Ok();
    default:
      return Ok();
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// key=value, key: value or "key value" lines; "#" and "!" start comments; a
// trailing backslash continues the value on the next line.
Status ParseProperties(std::string_view content, FlatConfig& out) {
  std::string logical;
  size_t line_no = 0;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view raw = content.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = logical.empty() ? Trim(raw) : Trim(raw);
    // Blank lines and comment marks count only at the start of an entry; within a continued one,
    // "#" is part of the value.
    if (logical.empty() && (line.empty() || line.front() == '#' || line.front() == '!')) {
      if (end == content.size()) break;
      continue;
    }
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      // Lines are trimmed before they are joined, so "a=1,\" followed by "  2" gives "a=1,2".
      logical += std::string(line);
      if (end == content.size()) break;
      continue;
    }
    logical += std::string(line);
    std::string_view entry = logical;
    size_t sep = entry.find_first_of("=:");
    size_t blank = entry.find_first_of(" \t");
    // A blank separates only when no "=" or ":" follows it directly. "key = v" splits at the "=",
    // while "key value:x" splits at the blank and gives "value:x". Since blank is less than sep,
    // the trimmed rest is not empty and front() is valid.
    if (sep == std::string_view::npos ||
        (blank != std::string_view::npos && blank < sep &&
         Trim(entry.substr(blank)).front() != '=' && Trim(entry.substr(blank)).front() != ':')) {
      sep = blank;
    }
    if (sep == std::string_view::npos) {
      // For a continued entry this is the number of its last line.
      return Failf("properties: line {}: no separator in {:?}", line_no, std::string(entry));
    }
    std::string key = strings::AsciiLower(Trim(entry.substr(0, sep)));
    if (key.empty()) return Failf("properties: line {}: empty key", line_no);
    std::string_view value = Trim(entry.substr(sep + 1));
    if (sep == blank && !value.empty() && (value.front() == '=' || value.front() == ':')) {
      value = Trim(value.substr(1));
    }
    // A key given twice keeps its later value.
    out[key] = std::string(value);
    logical.clear();
    if (end == content.size()) break;
  }
  return Ok();
}

}  // namespace

Result<ConfigFormat> FormatForPath(std::string_view path) {
  auto slash = path.find_last_of('/');
  // The folder part is cut off first, so the dot in "/etc/app.d/conf" is not taken for an
  // extension.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  std::string ext = dot == std::string_view::npos ? "" : strings::AsciiLower(base.substr(dot + 1));
  if (ext == "json") return ConfigFormat::kJson;
  if (ext == "yaml" || ext == "yml") return ConfigFormat::kYaml;
  if (ext == "properties" || ext == "props") return ConfigFormat::kProperties;
  return Failf("Unsupported Config Type {:?}", ext);
}

Status ParseConfig(ConfigFormat format, std::string_view content, FlatConfig& into) {
  FlatConfig parsed;
  switch (format) {
    case ConfigFormat::kJson: {
      if (BracketDepth(content, false) > kMaxDepth) return Fail(TooDeep());
      // With exceptions turned off, a syntax error comes back as a discarded value.
      auto doc = nlohmann::json::parse(content, nullptr, false);
      if (doc.is_discarded()) return Fail("invalid JSON document");
      if (!doc.is_object()) return Fail("the JSON document is not an object");
      FlattenJson(doc, "", parsed);
      break;
    }
    case ConfigFormat::kYaml: {
      if (BracketDepth(content, true) > kMaxDepth) return Fail(TooDeep());
      try {
        YAML::Node doc = YAML::Load(std::string(content));
        // An empty YAML document is accepted and yields no keys.
        if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) {
          return Fail("the YAML document is not a mapping");
        }
        Budget budget;
        if (auto st = FlattenYaml(doc, "", parsed, budget, 0); !st) return st;
      } catch (const YAML::Exception& e) {
        return Fail(e.what());
      }
      break;
    }
    case ConfigFormat::kProperties:
      if (auto st = ParseProperties(content, parsed); !st) return st;
      break;
  }
  // Merging goes key by key: an override replaces a list as a whole, since it is one joined value,
  // but changes single entries of a nested object.
  for (auto& [k, v] : parsed) into[k] = std::move(v);
  return Ok();
}

}  // namespace tavix::props
