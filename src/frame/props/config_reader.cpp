#include "frame/props/config_reader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace tavix::props {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Join(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return Lower(key);
  return std::string(prefix) + "." + Lower(key);
}

void FlattenJson(const nlohmann::json& node, const std::string& prefix, FlatConfig& out) {
  if (node.is_object()) {
    for (const auto& [k, v] : node.items()) FlattenJson(v, Join(prefix, k), out);
    return;
  }
  if (prefix.empty() || node.is_null()) return;
  if (node.is_string()) {
    out[prefix] = node.get<std::string>();
  } else if (node.is_array()) {
    std::string joined;
    for (size_t i = 0; i < node.size(); ++i) {
      if (i > 0) joined += ",";
      joined += node[i].is_string() ? node[i].get<std::string>() : node[i].dump();
    }
    out[prefix] = joined;
  } else {
    out[prefix] = node.dump();
  }
}

void FlattenYaml(const YAML::Node& node, const std::string& prefix, FlatConfig& out) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      for (const auto& item : node) {
        FlattenYaml(item.second, Join(prefix, item.first.as<std::string>()), out);
      }
      return;
    case YAML::NodeType::Sequence: {
      std::string joined;
      bool first = true;
      for (const auto& item : node) {
        if (!first) joined += ",";
        first = false;
        if (item.IsScalar()) joined += item.as<std::string>();
      }
      if (!prefix.empty()) out[prefix] = joined;
      return;
    }
    case YAML::NodeType::Scalar:
      if (!prefix.empty()) out[prefix] = node.as<std::string>();
      return;
    default:
      return;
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
    if (logical.empty() && (line.empty() || line.front() == '#' || line.front() == '!')) {
      if (end == content.size()) break;
      continue;
    }
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      logical += std::string(line);
      if (end == content.size()) break;
      continue;
    }
    logical += std::string(line);
    std::string_view entry = logical;
    size_t sep = entry.find_first_of("=:");
    size_t blank = entry.find_first_of(" \t");
    if (sep == std::string_view::npos ||
        (blank != std::string_view::npos && blank < sep &&
         Trim(entry.substr(blank)).front() != '=' && Trim(entry.substr(blank)).front() != ':')) {
      sep = blank;
    }
    if (sep == std::string_view::npos) {
      return Failf("properties: line {}: no separator in {:?}", line_no, std::string(entry));
    }
    std::string key = Lower(Trim(entry.substr(0, sep)));
    if (key.empty()) return Failf("properties: line {}: empty key", line_no);
    std::string_view value = Trim(entry.substr(sep + 1));
    if (sep == blank && !value.empty() && (value.front() == '=' || value.front() == ':')) {
      value = Trim(value.substr(1));
    }
    out[key] = std::string(value);
    logical.clear();
    if (end == content.size()) break;
  }
  return Ok();
}

}  // namespace

Result<ConfigFormat> FormatForPath(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  std::string ext = dot == std::string_view::npos ? "" : Lower(base.substr(dot + 1));
  if (ext == "json") return ConfigFormat::kJson;
  if (ext == "yaml" || ext == "yml") return ConfigFormat::kYaml;
  if (ext == "properties" || ext == "props") return ConfigFormat::kProperties;
  return Failf("Unsupported Config Type {:?}", ext);
}

Status ParseConfig(ConfigFormat format, std::string_view content, FlatConfig& into) {
  FlatConfig parsed;
  switch (format) {
    case ConfigFormat::kJson: {
      auto doc = nlohmann::json::parse(content, nullptr, false);
      if (doc.is_discarded()) return Fail("invalid JSON document");
      if (!doc.is_object()) return Fail("the JSON document is not an object");
      FlattenJson(doc, "", parsed);
      break;
    }
    case ConfigFormat::kYaml: {
      try {
        YAML::Node doc = YAML::Load(std::string(content));
        if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) {
          return Fail("the YAML document is not a mapping");
        }
        FlattenYaml(doc, "", parsed);
      } catch (const YAML::Exception& e) {
        return Fail(e.what());
      }
      break;
    }
    case ConfigFormat::kProperties:
      if (auto st = ParseProperties(content, parsed); !st) return st;
      break;
  }
  for (auto& [k, v] : parsed) into[k] = std::move(v);
  return Ok();
}

}  // namespace tavix::props
