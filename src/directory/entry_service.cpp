#include "directory/entry_service.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "data/define/dn.h"
#include "directory/codes.h"
#include "directory/entry_parser.h"
#include "directory/import_records.h"

namespace tavix::directory {
namespace {

constexpr std::string_view kTitleUserId = "ldap.user.id";

const model::ImportSchemeDefinition* SchemaOf(const model::LdapIntegrationConfig& mapping) {
  return mapping.AttributeSchema ? &*mapping.AttributeSchema : nullptr;
}

// Counts the entries a list operation leaves out for a failed parse, so one
// fetch writes one line however many entries lack a required attribute.
class DropReport {
 public:
  void Add(const Error& e) {
    if (count_++ == 0) first_ = e.Text();
  }
  void Log(log::Logger& l, std::string_view what) const {
    if (count_ == 0) return;
    l.Warnf("{}: {} entries left out, first reason: {}", what, count_, first_);
  }

 private:
  size_t count_ = 0;
  std::string first_;
};

void AppendMemberOf(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping,
                    model::LdapUser& user) {
  for (const auto& dn : entry.GetAttributeValues(mapping.MemberAttr)) user.GroupDNs.push_back(dn);
}

class importEntryService : public DirectoryEntryService {
 public:
  importEntryService(std::shared_ptr<cfgs::LocalConfigs> configs, log::LoggerPtr l)
      : configs_(std::move(configs)), l_(std::move(l)) {}

  Result<std::vector<model::LdapGroup>> ParseGroupEntries(
      const Context&, const model::LDAPEntries& entries,
      const model::LdapIntegrationConfig& mapping) override {
    std::vector<model::LdapGroup> out;
    DropReport drops;
    for (const auto& entry : entries.Items) {
      if (!objectIsGroup(entry, mapping)) continue;
      model::LdapGroup g;
      auto parsed = AttributeParser(SchemaOf(mapping), entry, model::kObjectTypeGroup).Parse(g);
      if (!parsed) {
        drops.Add(parsed.error());
        continue;
      }
      if (*parsed) out.push_back(std::move(g));
    }
    drops.Log(*l_, "ParseGroupEntries");
    return out;
  }

  Result<std::vector<model::AdOu>> ParseOuEntries(
      const Context&, const model::LDAPEntries& entries,
      const model::LdapIntegrationConfig& mapping) override {
    std::vector<model::AdOu> out;
    DropReport drops;
    for (const auto& entry : entries.Items) {
      if (!objectIsOu(entry, mapping)) continue;
      auto pairs = define::ParseDistinguishedName(entry.DN);
      if (!pairs || pairs->size() < 2) continue;
      model::LdapGroup scratch;
      auto parsed =
          AttributeParser(SchemaOf(mapping), entry, model::kObjectTypeGroup).Parse(scratch);
      if (!parsed) {
        drops.Add(parsed.error());
        continue;
      }
      if (!*parsed) continue;
      model::AdOu ou;
      ou.Name = pairs->front().value;
      ou.DN = entry.DN;
      ou.OuID = scratch.ID;
      out.push_back(std::move(ou));
    }
    drops.Log(*l_, "ParseOuEntries");
    return out;
  }

  Result<std::vector<model::LdapUser>> ParseUserEntries(
      const Context&, const model::ImportEntriesReq& req) override {
    return parseUsers(req, nullptr);
  }

  Result<std::optional<model::LdapUser>> ParseUserEntry(
      const Context&, const model::LDAPEntry& entry,
      const model::LdapIntegrationConfig* mapping) override {
    if (mapping == nullptr) return Fail("attrMapping is nil");
    model::LdapUser u;
    auto parsed = AttributeParser(SchemaOf(*mapping), entry, model::kObjectTypeUser).Parse(u);
    if (!parsed) return Fail(parsed.error());
    if (!*parsed) return std::optional<model::LdapUser>();
    if (mapping->UserGroupAssociation == model::UserGroupAssociationType::kMemberOf) {
      AppendMemberOf(entry, *mapping, u);
    }
    return std::optional<model::LdapUser>(std::move(u));
  }

  Result<std::vector<model::ImportUserDTO>> TransferAndFilterEntries(
      const Context& ctx, const model::ImportEntriesReq& req) override {
    IdLoss loss;
    auto users = parseUsers(req, &loss);
    if (!users) return Fail(users.error());
    // Most users without an identifier is a mapping that reads the wrong
    // attribute, not a directory that lost them: an import of what is left
    // would take everyone else for gone.
    if (loss.lost > 0 && loss.lost * 2 > loss.users) {
      l_->Warnf("Transfer entries, {} of {} user entries have no unique identifier", loss.lost,
                loss.users);
      return Fail(errs::NewError(kCodeEntriesEmpty,
                                 Error::New(fmt::format("{} of {} user entries have no unique "
                                                        "identifier",
                                                        loss.lost, loss.users))));
    }
    auto groups = ParseGroupEntries(ctx, req.Groups, req.AttributeMapping);
    if (!groups) return Fail(groups.error());
    const size_t before = users->size();
    auto kept = filterEntries(req, std::move(*users));
    l_->Debugf("Transfer entries, filtered before users counts: {}", before);
    if (req.ImportByRule)
      l_->Debugf("Transfer entries, filtered after users counts: {}", kept.size());
    return TranslateLdapUsers(*l_, kept, *groups, req);
  }

 private:
  // The user entries read and those of them left out for want of an
  // identifier.
  struct IdLoss {
    size_t users = 0;
    size_t lost = 0;
  };

  Result<std::vector<model::LdapUser>> parseUsers(const model::ImportEntriesReq& req,
                                                  IdLoss* loss) {
    const auto& mapping = req.AttributeMapping;
    const auto association = mapping.UserGroupAssociation;
    std::vector<model::LdapUser> users;
    users.reserve(req.Users.size());
    DropReport drops;
    for (const auto& entry : req.Users.Items) {
      if (!objectIsUser(entry, mapping)) continue;
      model::LdapUser u;
      AttributeParser parser(SchemaOf(mapping), entry, model::kObjectTypeUser);
      auto parsed = parser.Parse(u);
      if (loss != nullptr) ++loss->users;
      if (!parsed) {
        if (loss != nullptr && parser.Lacks(kTitleUserId)) ++loss->lost;
        drops.Add(parsed.error());
        continue;
      }
      if (!*parsed) continue;
      if (association == model::UserGroupAssociationType::kMemberOf) {
        AppendMemberOf(entry, mapping, u);
      }
      users.push_back(std::move(u));
    }
    drops.Log(*l_, "ParseUserEntries");

    if (association == model::UserGroupAssociationType::kMember ||
        association == model::UserGroupAssociationType::kMemberUid) {
      std::unordered_map<std::string, std::vector<std::string>> groups_of;
      for (const auto& group : req.Groups.Items) {
        for (const auto& member : group.GetAttributeValues(mapping.MemberAttr)) {
          groups_of[member].push_back(group.DN);
        }
      }
      const bool by_uid = association == model::UserGroupAssociationType::kMemberUid;
      for (auto& u : users) {
        auto it = groups_of.find(by_uid ? u.Uid : u.DN);
        u.GroupDNs = it == groups_of.end() ? std::vector<std::string>{} : it->second;
      }
    }
    return users;
  }

  std::shared_ptr<cfgs::LocalConfigs> configs_;  // kept for the import-record conversion
  log::LoggerPtr l_;
};

}  // namespace

std::unique_ptr<DirectoryEntryService> NewImportEntryService(
    std::shared_ptr<cfgs::LocalConfigs> configs, log::LoggerPtr logger) {
  return std::make_unique<importEntryService>(std::move(configs), std::move(logger));
}

}  // namespace tavix::directory
