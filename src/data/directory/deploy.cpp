/*
 * Derives LDAP search parameters and filter texts from the connection settings and the attribute
 * mapping. NewLdapDeployConfig stores the search bases relative to the root DN by way of
 * TrimDnSuffix, and the getters of the import part join them to the root again when a search needs
 * the full DN. The membership rule decides whether group membership is read from the user entries
 * or from the group entries, which also decides the attributes fetched and whether a user filter
 * exists.
 */
#include "data/directory/deploy.h"

#include "data/define/dn.h"
#include "data/define/enums.h"
#include "lib/strings/ldap_filter.h"

namespace tavix::model {
namespace {

std::string JoinDn(const std::string& relative, const std::string& base) {
  if (relative.empty()) return base;
  return relative + "," + base;
}

// One term alone; none or several inside "(|...)".
std::string AnyOf(const std::vector<std::string>& terms) {
  // An empty list gives "(|)", so a caller that wants no filter at all must test for that first,
  // as GetOtherEntryFilter does.
  if (terms.size() == 1) return terms.front();
  std::string out = "(|";
  for (const auto& t : terms) out += t;
  out += ')';
  return out;
}

std::vector<std::string> Equalities(std::string_view attribute,
                                    const std::vector<std::string>& values) {
  std::vector<std::string> terms;
  terms.reserve(values.size());
  for (const auto& v : values) {
    // Escaping makes a parenthesis or asterisk inside a DN or class name match literally instead
    // of being read as filter syntax.
    terms.push_back("(" + std::string(attribute) + "=" + strings::EscapeLdapFilterValue(v) + ")");
  }
  return terms;
}

void AppendAttributeNames(const LdapIntegrationConfig& mapping, std::string_view object_type,
                          std::vector<std::string>& fields) {
  if (!mapping.AttributeSchema) return;
  const auto* object = mapping.AttributeSchema->Find(object_type);
  if (object == nullptr) return;
  // Adds the LDAP attribute names, not the field keys, in the order of the keys; names already in
  // the list are not filtered out.
  for (const auto& [key, attr] : object->Attributes) fields.push_back(attr.AttributeName);
}

}  // namespace

std::string TrimDnSuffix(std::string_view dn, std::string_view suffix) {
  auto dn_pairs = define::ParseDistinguishedName(dn);
  auto suffix_pairs = define::ParseDistinguishedName(suffix);
  // A text that does not parse counts as having no pairs. For dn this leads to the empty result,
  // for suffix to the whole dn being rebuilt.
  std::vector<define::DnPair> d = dn_pairs ? std::move(*dn_pairs) : std::vector<define::DnPair>{};
  std::vector<define::DnPair> s =
      suffix_pairs ? std::move(*suffix_pairs) : std::vector<define::DnPair>{};
  size_t i = d.size(), j = s.size();
  // With dn "OU=Sales,DC=corp,DC=com" and suffix "DC=corp,DC=com", i goes from 3 to 1 while j goes
  // from 2 to 0, and the one pair left is "OU=Sales".
  while (i > 0 && j > 0) {
    if (!(d[i - 1] == s[j - 1])) return {};
    --i;
    --j;
  }
  // Reached with nothing left when dn equals the suffix or is only its tail; JoinDn later turns
  // the empty text back into the base DN.
  if (i == 0) return {};
  d.resize(i);
  return define::DnEscaped(d);
}

std::string LdapDeployImport::GetOtherEntryFilter() const {
  if (OuClass.empty()) return {};
  return AnyOf(Equalities("objectClass", OuClass));
}

std::string LdapDeployImport::GetGroupDN() const { return JoinDn(GroupSearchDn, BaseDn); }

std::string LdapDeployImport::GetUserDn() const { return JoinDn(UserSearchDn, BaseDn); }

// The extra base DNs are taken as complete DNs and are not joined to BaseDn.
std::vector<std::string> LdapDeployImport::GetUserBaseDns() const {
  return BaseDnList(GetUserDn(), ExternalBaseDNs);
}

// A rule fresh from NewLdapDeployConfig is not valid yet, because the accepted groups are left
// empty there for the caller to fill.
bool LdapDeployRule::IsValid() const {
  return !AcceptGroupDn.empty() &&
         (UserGroupType == define::kImportRuleUserGroupMember ||
          UserGroupType == define::kImportRuleUserGroupMemberOf) &&
         !MemberField.empty();
}

bool LdapDeployRule::IsCalculateByUser() const {
  return UserGroupType == define::kImportRuleUserGroupMemberOf;
}

bool LdapDeployRule::IsCalculateByGroup() const {
  return UserGroupType == define::kImportRuleUserGroupMember;
}

// Two accepted groups A and B with member field "memberOf" give "(|(memberOf=A)(memberOf=B))".
std::string LdapDeployRule::GetUserFilter() const {
  if (!IsCalculateByUser()) return {};
  return AnyOf(Equalities(MemberField, AcceptGroupDn));
}

LdapDeployConfig NewLdapDeployConfig(const LdapBaseConfig& base,
                                     const LdapIntegrationConfig& mapping) {
  // Each association other than kMemberOf is handled as membership listed on the group.
  const bool by_user = mapping.UserGroupAssociation == UserGroupAssociationType::kMemberOf;
  LdapDeployConfig c;
  c.IsRun = true;
  c.ScheduleImportInterval = 10;

  auto& im = c.ImportConfig;
  im.BaseDn = base.RootDn;
  im.GroupField = {"objectClass", mapping.MemberAttr};
  AppendAttributeNames(mapping, kObjectTypeGroup, im.GroupField);
  im.GroupFilter = mapping.GroupObjectFilter;
  im.GroupSearchDn = TrimDnSuffix(mapping.GroupSearchBaseDn, base.RootDn);
  im.OuClass = mapping.OuClass.value_or(std::vector<std::string>{});
  im.SliceThreshold = 1000;
  im.UserField = {"objectClass"};
  // The member attribute is always fetched from groups, but from users only when their own entries
  // name their groups.
  if (by_user) im.UserField.push_back(mapping.MemberAttr);
  AppendAttributeNames(mapping, kObjectTypeUser, im.UserField);
  im.UserFilter = mapping.UserObjectFilter;
  im.UserSearchDn = TrimDnSuffix(mapping.UserSearchBaseDn, base.RootDn);
  im.ExternalBaseDNs = base.ExternalBaseDNs.value_or(std::vector<std::string>{});

  auto& rule = c.ImportRuleConfig;
  rule.MemberField = mapping.MemberAttr;
  rule.UserGroupType = std::string(by_user ? define::kImportRuleUserGroupMemberOf
                                           : define::kImportRuleUserGroupMember);
  return c;
}

}  // namespace tavix::model
