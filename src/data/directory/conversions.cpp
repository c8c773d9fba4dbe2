/*
 * Turns stored directory settings, attribute mappings, identity-provider rows and organisational
 * units into the records the API returns. Most functions copy field by field into a fresh record
 * and share no state. Two kinds of value are worked out instead: the mapping's status and id
 * attributes, looked up in its schema, and the unit tree, whose names and parent links come from
 * parsing DNs.
 */
#include "data/directory/conversions.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "data/define/dn.h"
#include "data/directory/registration.h"

namespace tavix::model {
namespace {

// The explicit cast brings the stored time to the tick of system_clock; if that tick is the
// coarser one, the remainder is cut off.
models::DateTime ToDateTime(const po::Time& t) {
  return models::DateTime::FromTimePoint(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// Gives null at each missing level: no schema, no user object in it, or no such key. The pointer
// leads into the schema held by the mapping, so use it only while the mapping lives unchanged.
const FieldAttribute* UserAttribute(const LdapIntegrationConfig& m, const std::string& key) {
  if (!m.AttributeSchema) return nullptr;
  const auto* user = m.AttributeSchema->Find(kObjectTypeUser);
  if (user == nullptr) return nullptr;
  auto it = user->Attributes.find(key);
  return it == user->Attributes.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<models::GetLdapBaseConfigResp> ToLdapBaseConfigResp(
    const std::optional<LdapBaseConfig>& base) {
  if (!base) return std::nullopt;
  models::GetLdapBaseConfigResp r;
  r.AgentID = base->AgentId;
  r.BindDn = base->BindDn;
  r.ClientID = base->ClientID;
  r.CrtName = base->CrtName;
  r.Domain = base->Domain;
  r.Host = base->Host;
  r.KeyName = base->KeyName;
  r.LdapImpl = base->LdapImpl;
  r.Port = static_cast<int32_t>(base->Port);
  r.RootDn = base->RootDn;
  r.Ssl = base->SSL;
  r.Type = base->Type;
  r.CreatedAt = base->CreatedAt;
  r.GoogleDomains = base->GoogleDomains;
  r.LastImportedAt = base->LastImportedAt;
  r.Status = base->Status;
  return r;
}

models::LdapIntegrationConfig ToLdapIntegrationConfig(const LdapIntegrationConfig& m) {
  models::LdapIntegrationConfig r;
  // Without a "status" or "id" entry in the schema the matching form field keeps its default; the
  // rest of the form is still filled.
  if (const auto* status = UserAttribute(m, "status")) {
    r.AccountDisableAttribute = status->AttributeName;
  }
  if (const auto* id = UserAttribute(m, "id")) r.UniqueIdentifierAttribute = id->AttributeName;
  r.LdapImpl = m.LdapImpl;
  r.AccountDisableValue = m.UserDisable.Valuer;
  r.GroupObjectClass = m.GroupObjectClass;
  r.GroupSearchBase = m.GroupSearchBaseDn;
  r.GroupObjectFilter = m.GroupObjectFilter;
  r.MemberAttribute = m.MemberAttr;
  r.UserObjectClass = m.UserObjectClass;
  r.UserSearchBase = m.UserSearchBaseDn;
  r.UserObjectFilter = m.UserObjectFilter;
  r.UserSearchBaseDNS = m.UserSearchBaseDNS;
  r.TestEmail = m.TestEmail;
  return r;
}

models::IdpDetail NewIdpDetailFromModel(const po::IdpPO& row) {
  models::IdpDetail d;
  d.UniqueID = row.UniqueID;
  d.Name = row.Name;
  d.SystemKey = row.SystemKey;
  d.Status = static_cast<int32_t>(row.Status);
  d.CertID = row.CertID;
  d.NameIDMatchAgainst = row.NameIDMatchAgainst;
  d.IfNoMatchesFound = row.IfNoMatchesFound;
  d.EntityID = row.EntityID;
  d.IssuerID = row.IssuerID;
  d.SsoURL = row.SsoURL;
  d.MetadataName = row.MetadataName;
  d.AutoAssignResource = static_cast<int32_t>(row.AutoAssignResource);
  d.LastSyncTime = row.LastSyncTime;
  d.CreatedAt = ToDateTime(row.CreatedAt);
  d.UpdatedAt = ToDateTime(row.UpdatedAt);
  d.Domain = row.Domain.String();
  return d;
}

// Looks at the three search bases only; filters, object classes and the other form fields pass
// through here unexamined.
Status ValidateUpdateAttrMappingAttributes(const models::LdapIntegrationConfig& form) {
  return ValidateSearchBases(form.GroupSearchBase, form.UserSearchBase, form.UserSearchBaseDNS);
}

std::vector<models::AdOu> ToAdOuItems(const std::vector<AdOu>& ous,
                                      const std::vector<std::string>& connected_ids,
                                      bool is_entra) {
  const std::unordered_set<std::string> connected(connected_ids.begin(), connected_ids.end());
  std::vector<models::AdOu> items;
  items.reserve(ous.size());
  for (const auto& ou : ous) {
    models::AdOu item;
    item.ID = ou.UniqueID;
    // A Microsoft Entra unit shows its DN as its name, and the whole naming and linking block
    // below is skipped for it.
    item.Name = is_entra ? ou.DN : ou.Name;
    item.Dn = ou.DN;
    item.Status = ou.Status;
    item.Connected = connected.count(ou.UniqueID) > 0;
    items.push_back(std::move(item));
  }
  if (!is_entra) {
    // By DN; for equal DNs the later item wins.
    std::unordered_map<std::string, size_t> by_dn;
    // Keys are the DN texts as stored, and values are positions in items, so items must not be
    // reordered until the last use of this map.
    for (size_t i = 0; i < items.size(); ++i) by_dn[items[i].Dn] = i;
    for (const auto& [dn, index] : by_dn) {
      auto& item = items[index];
      auto pairs = define::ParseDistinguishedName(dn);
      // A DN that does not parse leaves the unit without a derived name or parent, but the unit
      // stays in the list.
      if (!pairs || pairs->empty()) continue;
      if (item.Name.empty()) item.Name = pairs->front().value;
      if (pairs->size() >= 2) {
        // Dropping the first pair gives the parent: "OU=Dev,OU=Eng,DC=x" is named "Dev" if it has
        // no name, and its parent is looked up as "OU=Eng,DC=x". The lookup uses the rebuilt text,
        // so it finds a parent only if that one's stored DN is spelled the same way.
        std::vector<define::DnPair> parent(pairs->begin() + 1, pairs->end());
        auto found = by_dn.find(define::DnEscaped(parent));
        if (found != by_dn.end()) item.UpID = items[found->second].ID;
      }
    }
    for (auto& item : items) {
      // The loop above visits one item per distinct DN; this gives unnamed repeats the same name.
      // The at() call cannot throw, because each item's DN was entered in the map.
      if (item.Name.empty()) item.Name = items[by_dn.at(item.Dn)].Name;
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const models::AdOu& a, const models::AdOu& b) { return a.Name < b.Name; });
  return items;
}

}  // namespace tavix::model
