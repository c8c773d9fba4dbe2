/*
 * Picks the field that identifies users from a mapping, and keeps such a field as JSON text under
 * one local config key. Reading and storing share that key. In both directions an empty optional
 * stands for no field.
 */
#include "directory/previous_user_id.h"

#include "data/directory/users.h"
#include "frame/cfgs/config_keys.h"

namespace tavix::directory {

std::optional<model::FieldAttribute> UserIdField(const model::LdapIntegrationConfig& mapping) {
  if (mapping.AttributeSchema) {
    if (const auto* user = mapping.AttributeSchema->Find(model::kObjectTypeUser)) {
      // An id entry with an empty attribute name counts as absent and falls through to the
      // integration's attribute.
      if (auto it = user->Attributes.find("id");
          it != user->Attributes.end() && !it->second.AttributeName.empty()) {
        return it->second;
      }
    }
  }
  if (mapping.UniqueIdentifierAttribute.empty()) return std::nullopt;
  return model::FieldAttribute{std::string(model::kTagUserId), mapping.UniqueIdentifierAttribute,
                               std::string(model::kFieldTypeString)};
}

Result<std::optional<model::FieldAttribute>> ReadPreviousUserId(cfgs::LocalConfigs& configs) {
  auto text = configs.GetJsonText(cfgs::kLdapPreviousUserId);
  if (!text) return Fail(text.error());
  if (!*text || (*text)->empty()) return std::optional<model::FieldAttribute>();
  auto field = models::DecodeJSON<model::FieldAttribute>(**text);
  if (!field) return Fail(Error::Wrapf(field.error(), "{}", cfgs::kLdapPreviousUserId.Text()));
  // A record that decodes but names no attribute reads as none, like a missing or empty text.
  if (field->AttributeName.empty()) return std::optional<model::FieldAttribute>();
  return std::optional<model::FieldAttribute>(std::move(*field));
}

Status StorePreviousUserId(cfgs::LocalConfigs& configs,
                           const std::optional<model::FieldAttribute>& field) {
  if (!field) return configs.SetJsonText(cfgs::kLdapPreviousUserId, std::nullopt);
  // Encoding comes before the write, so a failure here leaves the stored record untouched.
  auto json = models::EncodeJSON(*field);
  if (!json) return Fail(json.error());
  return configs.SetJsonText(cfgs::kLdapPreviousUserId, *json);
}

}  // namespace tavix::directory
