/*
 * Reads and writes the import scheme as YAML. Loading goes in two steps: the YAML nodes become a
 * generic models::Any tree, then models::ReadRecord fills the definition from that tree by its
 * record schema. Bytes writes the definition back by hand with an emitter, so a field added to the
 * record schema must be added there too if it is to be saved. Exceptions raised while parsing or
 * emitting are turned into error results.
 */
#include "data/directory/attribute_schema.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace tavix::model {
namespace {

constexpr size_t kMaxSchemaBytes = 1 << 20;
constexpr int kMaxDepth = 32;

Result<models::Any> YamlToAny(const YAML::Node& node, int depth) {
  // The root counts as depth 0, so nodes down to depth 32 pass and the next level fails. This
  // bounds the recursion.
  if (depth > kMaxDepth) return Fail("yaml: document nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return models::Any();
    case YAML::NodeType::Scalar:
      // Takes the scalar as text without working out a type: 42 and "42" both become the text
      // "42".
      return models::Any(node.Scalar());
    case YAML::NodeType::Sequence: {
      models::Any::Array items;
      for (const auto& item : node) {
        auto v = YamlToAny(item, depth + 1);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return models::Any(std::move(items));
    }
    case YAML::NodeType::Map: {
      models::Any::Object members;
      for (const auto& kv : node) {
        // Members are stored under a text key, so a sequence, mapping or null used as a key has no
        // place in the tree.
        if (!kv.first.IsScalar()) return Fail("yaml: a mapping key is not a scalar");
        auto v = YamlToAny(kv.second, depth + 1);
        if (!v) return v;
        members[kv.first.Scalar()] = std::move(*v);
      }
      return models::Any(std::move(members));
    }
  }
  return models::Any();
}

}  // namespace

// The pointer leads into this definition, not to a copy, so it must not outlive it; null means an
// unknown object type.
const ObjectSchema* ImportSchemeDefinition::Find(std::string_view object_type) const {
  auto it = AttributeSchema.find(std::string(object_type));
  return it == AttributeSchema.end() ? nullptr : &it->second;
}

// Changes made through this pointer alter the definition itself and show in the next Bytes call.
ObjectSchema* ImportSchemeDefinition::Find(std::string_view object_type) {
  auto it = AttributeSchema.find(std::string(object_type));
  return it == AttributeSchema.end() ? nullptr : &it->second;
}

bool ImportSchemeDefinition::IsRequired(std::string_view title) const {
  // With no list set, no title is required.
  if (!Metadata.RequiredField) return false;
  const auto& r = *Metadata.RequiredField;
  return std::find(r.begin(), r.end(), title) != r.end();
}

Result<std::string> ImportSchemeDefinition::Bytes() const {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "metadata" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "required_field" << YAML::Value;
    // An absent list is written as null and an empty one as an empty sequence, so the text keeps
    // the two apart.
    if (Metadata.RequiredField) {
      out << YAML::BeginSeq;
      for (const auto& t : *Metadata.RequiredField) out << YAML::DoubleQuoted << t;
      out << YAML::EndSeq;
    } else {
      out << YAML::Null;
    }
    out << YAML::EndMap;
    out << YAML::Key << "attribute_schema" << YAML::Value << YAML::BeginMap;
    for (const auto& [type, object] : AttributeSchema) {
      // Quoting keeps names such as "null" or "~" from being read back as a null instead of text.
      out << YAML::Key << YAML::DoubleQuoted << type << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "attributes" << YAML::Value << YAML::BeginMap;
      for (const auto& [key, f] : object.Attributes) {
        out << YAML::Key << YAML::DoubleQuoted << key << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "title" << YAML::Value << YAML::DoubleQuoted << f.Title;
        out << YAML::Key << "attribute_name" << YAML::Value << YAML::DoubleQuoted
            << f.AttributeName;
        out << YAML::Key << "type" << YAML::Value << YAML::DoubleQuoted << f.Type;
        out << YAML::EndMap;
      }
      // Closes "attributes" and then the object type; the pair after the loop closes
      // "attribute_schema" and the document.
      out << YAML::EndMap << YAML::EndMap;
    }
    out << YAML::EndMap << YAML::EndMap;
    // The emitter records misuse in its state instead of throwing, so it has to be asked before
    // the text is used.
    if (!out.good()) return Failf("yaml: {}", out.GetLastError());
    std::string text = out.c_str();
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
}

Result<ImportSchemeDefinition> LoadImportSchemeSchemaYAML(std::string_view bytes) {
  // Tested before the text is copied and parsed; exactly 1048576 bytes still pass.
  if (bytes.size() > kMaxSchemaBytes) return Fail("yaml: schema document larger than 1 MiB");
  models::Any doc;
  try {
    // YAML::Load throws on malformed text, while YamlToAny reports its own refusals as a result,
    // so both ways of failing are handled.
    auto parsed = YamlToAny(YAML::Load(std::string(bytes)), 0);
    if (!parsed) return Fail(parsed.error());
    doc = std::move(*parsed);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
  ImportSchemeDefinition def;
  if (auto s = models::ReadRecord(ImportSchemeDefinition::GetSchema(), &def, doc, {}); !s) {
    return Fail(Error::Wrap(s.error(), "error unmarshaling JSON"));
  }
  return def;
}

}  // namespace tavix::model
