// Editing of the attribute mapping and of the import scope.
#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <utility>

#include "data/define/enums.h"
#include "directory/directory_service_impl.h"
#include "directory/previous_user_id.h"
#include "frame/cfgs/config_keys.h"
#include "frame/helper/background.h"
#include "frame/metadata/request_context.h"
#include "lib/errors/errs.h"
#include "lib/strings/ascii.h"

namespace tavix::directory {
namespace {

// The user titles the attribute-by-attribute edits know: field key and type.
struct EditableTitle {
  // `key` is the entry's name in the user schema, while `type` serves only for entries that do not
  // exist yet. The views point at constants, so a copy of a row stays valid.
  std::string_view title, key, type;
};
// Used in both directions: UpdateLdapAttrMapping ignores titles not listed here, and
// GetLdapAttrMapping adds a blank row for each listed title the schema lacks.
constexpr std::array<EditableTitle, 7> kEditingTable{{
    {"ldap.user.email", "email", model::kFieldTypeString},
    {"ldap.user.name", "name", model::kFieldTypeString},
    {"ldap.user.first_name", "first_name", model::kFieldTypeString},
    {"ldap.user.last_name", "last_name", model::kFieldTypeString},
    {"ldap.user.id", "id", model::kFieldTypeString},
    {"ldap.user.update_time", "update_time", model::kFieldTypeString},
    {"ldap.user.status", "status", model::kFieldTypeInteger},
}};

constexpr std::string_view kTitleUserId = "ldap.user.id";

// The pointer leads into the constant table and stays valid; null means the title cannot be
// edited.
const EditableTitle* FindEditable(std::string_view title) {
  for (const auto& e : kEditingTable) {
    if (e.title == title) return &e;
  }
  return nullptr;
}

// A schema with no required titles and the two objects without attributes.
model::ImportSchemeDefinition EmptySchema() {
  // Both objects are created although empty, because WriteEntry does nothing for an object it
  // cannot find.
  model::ImportSchemeDefinition s;
  s.Metadata.RequiredField = std::vector<std::string>{};
  s.AttributeSchema[std::string(model::kObjectTypeUser)] = {};
  s.AttributeSchema[std::string(model::kObjectTypeGroup)] = {};
  return s;
}

// The type an identifier is read with, by the attribute that holds it.
using IdTypeOf = std::function<std::string(std::string_view attribute)>;

// Replaces the title and attribute name of an entry, keeping an existing
// entry's type; a new one gets `type`. An identifier (`id_type` given) whose
// attribute changes takes the new attribute's type instead: a type chosen for
// the old one (a binary GUID) would read every value of the new one as
// empty. Nothing when the object is missing.
void WriteEntry(model::ImportSchemeDefinition& schema, std::string_view object,
                std::string_view key, std::string_view title, const std::string& attribute,
                std::string_view type, const IdTypeOf* id_type = nullptr) {
  auto* obj = schema.Find(object);
  if (obj == nullptr) return;
  // try_emplace leaves an existing entry as it is and reports through `added` whether a new one
  // was made, which decides about the type below.
  auto [it, added] = obj->Attributes.try_emplace(std::string(key));
  // The old attribute name has to be compared here, before it is overwritten at the end. An
  // identifier that keeps its attribute also keeps its type, even one that was chosen by hand.
  if (id_type != nullptr && (added || it->second.AttributeName != attribute)) {
    it->second.Type = (*id_type)(attribute);
  } else if (added) {
    it->second.Type = std::string(type);
  }
  it->second.Title = std::string(title);
  it->second.AttributeName = attribute;
}

// Active Directory's binary GUID attributes, 16 bytes each.
constexpr std::array<std::string_view, 3> kGuidAttributes = {"objectGUID", "mS-DS-ConsistencyGuid",
                                                             "msExchMailboxGuid"};

// The type the kind's own schema reads that attribute with; else "guid" for
// the binary GUID attributes and "string" for any other (entryUUID and the
// text attributes).
std::string IdFieldType(const model::LdapIntegrationConfig& defaults, std::string_view attribute) {
  // Names are compared without regard to ASCII case, across the user and group objects alike, and
  // the first entry with a type wins. An "objectguid" missing from the defaults falls through to
  // the list below and gives "guid".
  if (defaults.AttributeSchema) {
    for (const auto& [object, schema] : defaults.AttributeSchema->AttributeSchema) {
      for (const auto& [key, field] : schema.Attributes) {
        if (strings::AsciiEqualFold(field.AttributeName, attribute) && !field.Type.empty())
          return field.Type;
      }
    }
  }
  for (auto guid : kGuidAttributes) {
    if (strings::AsciiEqualFold(guid, attribute)) return std::string(model::kFieldTypeGuid);
  }
  return std::string(model::kFieldTypeString);
}

// The fields whose change is logged, in this order, with their labels.
struct ChangeField {
  // A pointer to member, so one loop can compare the same field in the old and the new mapping.
  std::string model::LdapIntegrationConfig::*field;
  std::string_view label;
};
// Only these fields produce log events. A change of the attribute schema or of the import scope
// alone goes through UpdateLdapIntegrationConfig without one.
const std::array<ChangeField, 8> kChangeFields{{
    {&model::LdapIntegrationConfig::UniqueIdentifierAttribute, "Unique Identifier Attribute"},
    {&model::LdapIntegrationConfig::UserSearchBaseDn, "User Search Base"},
    {&model::LdapIntegrationConfig::GroupSearchBaseDn, "Group Search Base"},
    {&model::LdapIntegrationConfig::UserObjectClass, "User Object Class"},
    {&model::LdapIntegrationConfig::UserObjectFilter, "User Object Filter"},
    {&model::LdapIntegrationConfig::GroupObjectClass, "Group Object Class"},
    {&model::LdapIntegrationConfig::GroupObjectFilter, "Group Object Filter"},
    {&model::LdapIntegrationConfig::MemberAttr, "Member Attribute"},
}};

std::string Json(const model::LdapIntegrationConfig& m) {
  auto json = models::EncodeJSON(m);
  return json ? *json : json.error().Text();
}

}  // namespace

// The defaults are worked out once and held by value, so the returned function does not depend on
// `base` and can be called for many attributes.
std::function<std::string(std::string_view)> directoryService::idTypeOf(
    const model::LdapBaseConfig& base) {
  return [defaults = getDefaultAttrMapping(base)](std::string_view attribute) {
    return IdFieldType(defaults, attribute);
  };
}

// Builds a mapping from the form without storing it. It starts from the mapping in use, so what
// the form does not carry, such as the connected units, groups and users, is kept.
Result<model::LdapIntegrationConfig> directoryService::TransferIntegrationConfig(
    const Context& ctx, const model::UpdateLdapIntegrationConfig& form) {
  auto base = GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto in_use = GetAttrMappingConfig(*base);
  if (!in_use) return Fail(in_use.error());
  if (l_->Enabled(log::Level::kDebug)) {
    l_->Debugf("TransferIntegrationConfig, old {}", Json(*in_use));
  }
  model::LdapIntegrationConfig m = std::move(*in_use);
  m.GroupObjectClass = form.GroupObjectClass;
  m.GroupObjectFilter = form.GroupObjectFilter;
  m.GroupSearchBaseDn = form.GroupSearchBase;
  m.LdapImpl = form.LdapImpl;
  m.UserObjectClass = form.UserObjectClass;
  m.UserObjectFilter = form.UserObjectFilter;
  m.UserSearchBaseDn = form.UserSearchBase;
  m.UniqueIdentifierAttribute = form.UniqueIdentifierAttribute;
  m.MemberAttr = form.MemberAttribute;
  // Derived from the member attribute, so it has to be set after it; a value left from the old
  // attribute would not match.
  m.UserGroupAssociation = model::AssociationOfMemberAttr(m.MemberAttr);
  // An account counts as disabled when its status attribute equals the form's value.
  m.UserDisable = {form.AccountDisableValue, model::AttrValueOperation::kEqual};
  if (!m.AttributeSchema) m.AttributeSchema = EmptySchema();

  auto& schema = *m.AttributeSchema;
  const IdTypeOf id_type = idTypeOf(*base);
  struct FormEntry {
    std::string_view object, key, title;
    // A reference into `form`, so the table must not outlive it.
    const std::string& attribute;
    // Decides what an empty form field does: true writes the empty name, false leaves the entry as
    // it was.
    bool always;
    std::string_view type;
    const IdTypeOf* id_type;
  };
  // For the two id rows the type comes from `id_type`, not from the type column. Both rows take
  // the form's one unique identifier, so users and groups are read by the same attribute.
  const FormEntry entries[] = {
      {"user", "email", "ldap.user.email", form.UserMailAttribute, false, "string", nullptr},
      {"user", "name", "ldap.user.name", form.UserNameAttribute, false, "string", nullptr},
      {"user", "last_name", "ldap.user.last_name", form.UserSnAttribute, false, "string", nullptr},
      {"user", "id", "ldap.user.id", form.UniqueIdentifierAttribute, true, "bytes", &id_type},
      {"user", "status", "ldap.user.status", form.AccountDisableAttribute, false, "integer",
       nullptr},
      {"user", "update_time", "ldap.user.update_time", form.UpdateTimeAttribute, true, "string",
       nullptr},
      // The group name is kept under "update_time": entries are read by title.
      {"group", "update_time", "ldap.group.name", form.GroupNameAttribute, true, "string", nullptr},
      {"group", "id", "ldap.group.id", form.UniqueIdentifierAttribute, true, "string", &id_type},
  };
  for (const auto& e : entries) {
    // With an empty mail field, for example, an existing "ldap.user.email" entry keeps its
    // attribute and no new one is created.
    if (!e.always && e.attribute.empty()) continue;
    WriteEntry(schema, e.object, e.key, e.title, e.attribute, e.type, e.id_type);
  }
  m.TestEmail = form.TestEmail;
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("TransferIntegrationConfig, new {}", Json(m));
  return m;
}

// The path by which form, attribute and scope edits are stored. The order matters: the scope is
// carried over and the old identifier recorded before the mapping is written, and the cache
// follows the store. A failure on the way returns before the new mapping is in use.
Status directoryService::UpdateLdapIntegrationConfig(const Context& ctx,
                                                     model::LdapIntegrationConfig mapping) {
  model::LdapIntegrationConfig previous;
  // The comparison is made with the stored mapping, not the cached one. When there is none or it
  // cannot be read, `previous` stays empty.
  if (auto text = configs_->GetJsonText(cfgs::kLdapConfigAttrMapping); text && *text) {
    if (auto decoded = models::DecodeJSON<model::LdapIntegrationConfig>(**text)) {
      previous = std::move(*decoded);
    }
  }
  // Every user comes with a new id from now on: the field the staged ids
  // were read by is kept first, so that the next fetch tells each user's old
  // row by it. A change that cannot be recorded is not made.
  const std::optional<model::FieldAttribute> was = UserIdField(previous),
                                             now = UserIdField(mapping);
  // Either part counts: going from objectGUID to entryUUID is a change, and so is the same
  // attribute read as "guid" instead of "string", since both give other ids. When one side has no
  // id field, nothing is recorded.
  const bool id_changed =
      was && now && (was->AttributeName != now->AttributeName || was->Type != now->Type);
  // The scope's groups, units and users are named by ids too.
  if (auto s = carryScopeOver(ctx, previous, mapping); !s) {
    l_->Warnf("carry the import scope over the identifier change failed: {}", s.error().Text());
    return Fail(s.error());
  }
  if (id_changed) {
    if (auto s = StorePreviousUserId(*configs_, was); !s) {
      l_->Warnf("store previous user identifier failed: {}", s.error().Text());
      return Fail(errs::NewError(kCodeDB, s.error()));
    }
  }
  // A mapping that could not be stored is not put in use: it would be gone
  // at the next start while the administrator was told it was saved.
  auto json = models::EncodeJSON(mapping);
  if (!json) return Fail(errs::NewError(kCodeDB, json.error()));
  if (auto s = configs_->SetJsonText(cfgs::kLdapConfigAttrMapping, *json); !s) {
    l_->Warnf("store attribute mapping failed: {}", s.error().Text());
    return Fail(errs::NewError(kCodeDB, s.error()));
  }
  // Has to come before the background task, which moves `mapping` and `previous` away.
  SetCachedAttrMapping(mapping);
  if (id_changed) {
    l_->Infof("user identifier attribute {} replaced by {}", was->AttributeName,
              now->AttributeName);
  }

  // The change log runs beside the request with its own copies.
  helper::SafeBackgroundTask(l_, [system_log = systemLog_, user_id = metadata::GetUserID(ctx),
                                  previous = std::move(previous), mapping = std::move(mapping)] {
    // The label names the kind in use before the change, in the possessive, to be read together
    // with the field label.
    const std::string name = std::string(define::LdapImplType(previous.LdapImpl).GetName()) + "'s";
    for (const auto& f : kChangeFields) {
      // Sends one event for each field that differs, so an edit of two fields gives two log
      // entries.
      if (previous.*f.field != mapping.*f.field) {
        sendConfigEvent(*system_log, user_id, name, std::string(f.label));
      }
    }
  });
  return Ok();
}

// Called from a background task that does not capture `this`, so it has to stay a static member
// and get all it needs as arguments.
void directoryService::sendConfigEvent(systemlog::SystemLog& system_log, const std::string& user_id,
                                       const std::string& name, const std::string& label) {
  model::Entity ldap, field;
  ldap.Type = "ldap";
  ldap.DisplayName = name;
  field.Type = "field";
  field.DisplayName = label;
  system_log.ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventConfigChange))
      .ActorUserByID(user_id)
      .Target(ldap)
      .Target(field)
      .EventSuccess()
      .Post();
}

// Lists the user attributes for editing: first those in the schema, then a row with an empty
// attribute name for each editable title not yet mapped. Group attributes are left out.
Result<std::vector<model::AttributeSchema>> directoryService::GetLdapAttrMapping(
    const Context& ctx) {
  auto mapping = GetLdapIntegrationConfig(ctx);
  if (!mapping) return Fail(mapping.error());
  std::vector<model::AttributeSchema> out;
  // Without a schema the list is empty, with no blank rows either.
  if (!mapping->AttributeSchema) return out;
  const auto& schema = *mapping->AttributeSchema;
  std::map<std::string_view, std::string_view> left;  // title -> type
  for (const auto& e : kEditingTable) left.emplace(e.title, e.type);
  if (const auto* user = schema.Find(model::kObjectTypeUser)) {
    for (const auto& [key, a] : user->Attributes) {
      out.push_back({std::string(model::kObjectTypeUser), a.Title, a.AttributeName, a.Type,
                     schema.IsRequired(a.Title), true});
      // What remains in `left` after the loop are the titles without an entry. Titles outside the
      // table are listed as well, and erasing them does nothing.
      left.erase(a.Title);
    }
  }
  for (const auto& [title, type] : left) {
    out.push_back({std::string(model::kObjectTypeUser), std::string(title), "", std::string(type),
                   false, true});
  }
  // Mixes mapped and blank rows into one order by title, so a row keeps its place when it gets an
  // attribute.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Title < b.Title; });
  return out;
}

// Applies edits one by one to the mapping in use and stores the result once. Only title and
// attribute name are taken from an item; its type is ignored in favour of the table or the
// identifier rule.
Status directoryService::UpdateLdapAttrMapping(const Context& ctx,
                                               const std::vector<model::AttributeSchema>& items) {
  auto base = GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto in_use = GetAttrMappingConfig(*base);
  if (!in_use) return Fail(in_use.error());
  model::LdapIntegrationConfig m = std::move(*in_use);
  if (!m.AttributeSchema) m.AttributeSchema = EmptySchema();
  if (l_->Enabled(log::Level::kDebug)) {
    std::string listed;
    for (const auto& e : items) {
      listed += fmt::format("{}{{{} {} {}}}", listed.empty() ? "" : ",", e.Title, e.AttributeName,
                            e.Type);
    }
    l_->Debugf("UpdateLdapAttrMapping, oldCfg:{}, schemas: [{}]", Json(m), listed);
  }
  auto& schema = *m.AttributeSchema;
  const IdTypeOf id_type = idTypeOf(*base);
  for (const auto& e : items) {
    const EditableTitle* known = FindEditable(e.Title);
    if (known == nullptr) continue;
    // A required title cannot be blanked and keeps its old attribute. For any other title an empty
    // name is written, which clears the mapping.
    if (schema.IsRequired(e.Title) && e.AttributeName.empty()) continue;
    // Only the user id takes its type from the attribute, so moving it from a binary GUID to a
    // text attribute changes how it is read.
    WriteEntry(schema, model::kObjectTypeUser, known->key, e.Title, e.AttributeName, known->type,
               known->title == kTitleUserId ? &id_type : nullptr);
  }
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("UpdateLdapAttrMapping, newCfg:{}", Json(m));
  // Stored through the common path, so a new user id attribute is recorded like one changed in the
  // form.
  return UpdateLdapIntegrationConfig(ctx, std::move(m));
}

// Changes only the units and leaves selected groups and users as they are; UpdateAdImportScope
// replaces all three lists.
Status directoryService::UpdateAdConnectOus(const Context& ctx, bool all,
                                            const std::vector<std::string>& ou_ids) {
  auto in_use = GetLdapIntegrationConfig(ctx);
  if (!in_use) return Fail(in_use.error());
  model::LdapIntegrationConfig m = std::move(*in_use);
  m.ConnectAllOus = all;
  // With `all` set the given ids are dropped, so no old selection comes back when `all` is
  // switched off later.
  m.ConnectOuIds = all ? std::vector<std::string>{} : ou_ids;
  if (auto s = UpdateLdapIntegrationConfig(ctx, std::move(m)); !s) return s;
  // Sent only once the new scope is stored.
  notifyScopeSelected(ctx);
  return Ok();
}

// Replaces the whole scope at once: a list passed empty clears that part, and `all` clears all
// three.
Status directoryService::UpdateAdImportScope(const Context& ctx, bool all,
                                             const std::vector<std::string>& ou_ids,
                                             const std::vector<std::string>& group_ids,
                                             const std::vector<std::string>& user_ids) {
  auto in_use = GetLdapIntegrationConfig(ctx);
  if (!in_use) return Fail(in_use.error());
  model::LdapIntegrationConfig m = std::move(*in_use);
  m.ConnectAllOus = all;
  m.ConnectOuIds = all ? std::vector<std::string>{} : ou_ids;
  m.ConnectGroupIds = all ? std::vector<std::string>{} : group_ids;
  m.ConnectUserIds = all ? std::vector<std::string>{} : user_ids;
  if (auto s = UpdateLdapIntegrationConfig(ctx, std::move(m)); !s) return s;
  notifyScopeSelected(ctx);
  return Ok();
}

// A failed notice is only logged, because the scope is already stored and the caller's request has
// succeeded.
void directoryService::notifyScopeSelected(const Context& ctx) {
  if (auto s = strategyManager_->Strategy().SystemIdpScopeSelected(ctx); !s) {
    l_->Warnf("failed to SystemIdpScopeSelected: {}", s.error().Text());
  }
}

Result<model::ImportScopeResp> directoryService::GetAdImportScope(const Context& ctx) {
  auto m = GetLdapIntegrationConfig(ctx);
  if (!m) return Fail(m.error());
  // Lists that were never set are answered as empty ones, so the caller does not see the
  // difference.
  return model::ImportScopeResp{m->ConnectAllOus,
                                m->ConnectOuIds.value_or(std::vector<std::string>{}),
                                m->ConnectGroupIds.value_or(std::vector<std::string>{}),
                                m->ConnectUserIds.value_or(std::vector<std::string>{})};
}

Status directoryService::RemoveGroupFromImportScope(const Context& ctx,
                                                    const std::vector<std::string>& group_ids) {
  // Under this strategy the scope is left untouched and the call still succeeds.
  if (strategyManager_->Strategy().IsStrategy(std::string(env::kQrv))) return Ok();
  auto in_use = GetLdapIntegrationConfig(ctx);
  if (!in_use) return Fail(in_use.error());
  model::LdapIntegrationConfig m = std::move(*in_use);
  if (m.ConnectGroupIds) {
    auto& ids = *m.ConnectGroupIds;
    // Keeps the order of the remaining ids: g1, g2, g3 without g2 gives g1, g3. Ids that are not
    // in the scope are ignored.
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [&](const std::string& id) {
                               return std::find(group_ids.begin(), group_ids.end(), id) !=
                                      group_ids.end();
                             }),
              ids.end());
  }
  // Stores the mapping even when no id matched. Unlike the two scope updates, it sends no scope
  // notice afterwards.
  return UpdateLdapIntegrationConfig(ctx, std::move(m));
}

}  // namespace tavix::directory
