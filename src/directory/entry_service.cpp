/*
 * Converts fetched directory entries into users, groups, units and import records. A transfer
 * takes user entries page by page through AddPage, which parses them and attaches group DNs, and
 * then hands them over through TakeRecords, which parses the groups once, filters the users and
 * translates them. Check judges from running counts whether too many users lacked an identifier;
 * Finish runs it before TakeRecords. The service's list operations leave out entries that fail to
 * parse and log one summary, while ParseUserEntry returns the error to its caller.
 */
#include "directory/entry_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "data/define/dn.h"
#include "directory/codes.h"
#include "directory/entry_parser.h"
#include "directory/import_records.h"

namespace tavix::directory {
namespace {

// Passed to AttributeParser::Lacks, so it must equal the title the schema uses for the identifier.
// If the user type maps no such title, Lacks answers true and each user entry that fails to parse
// counts as lost.
constexpr std::string_view kTitleUserId = "ldap.user.id";

// The pointer leads into the mapping and is valid only while that mapping lives. With null, Parse
// returns false and the entry is passed over without being counted as dropped.
const model::ImportSchemeDefinition* SchemaOf(const model::LdapIntegrationConfig& mapping) {
  return mapping.AttributeSchema ? &*mapping.AttributeSchema : nullptr;
}

// Counts the entries a list operation leaves out for a failed parse, so one
// fetch writes one line however many entries lack a required attribute.
class DropReport {
 public:
  void Add(const Error& e) {
    // Only the first error's text is kept as a sample; later ones just raise the count.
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

// The users of one transfer, parsed a page of entries at a time, with the
// entries read and those left out for want of an identifier.
class userTransfer : public UserTransfer {
 public:
  // The service and the logger are held by reference and must outlive the transfer, whereas the
  // mapping is copied and may go away after this call.
  userTransfer(DirectoryEntryService& entries, log::Logger& l,
               const model::LdapIntegrationConfig& mapping,
               std::optional<model::FieldAttribute> previous_id)
      : entries_(entries), l_(l), mapping_(mapping), previous_id_(std::move(previous_id)) {}

  // Pass the same group entries, unmoved and unchanged, with each page: the index is built on the
  // first call, but the DNs are looked up in the list given to the current call.
  void AddPage(const model::LDAPEntries& page, const model::LDAPEntries& groups) override {
    const auto association = mapping_.UserGroupAssociation;
    const bool by_uid = association == model::UserGroupAssociationType::kMemberUid;
    const bool by_members = by_uid || association == model::UserGroupAssociationType::kMember;
    if (by_members && !groups_of_) {
      // Set even when no group lists a member, so that later pages do not rebuild the index and
      // the lookup below always has a vector to search.
      groups_of_.emplace();
      // A first pass counts the member values so that the index is allocated once.
      size_t listed = 0;
      for (const auto& group : groups.Items) {
        if (const auto* members = group.FindAttribute(mapping_.MemberAttr)) {
          listed += members->Values.size();
        }
      }
      groups_of_->reserve(listed);
      for (size_t g = 0; g < groups.Items.size(); ++g) {
        const model::EntryAttribute* members = groups.Items[g].FindAttribute(mapping_.MemberAttr);
        if (members == nullptr) continue;
        for (const std::string& member : members->Values) {
          // The pair holds a view of the member value, not a copy, along with the group's
          // position.
          groups_of_->emplace_back(member, static_cast<uint32_t>(g));
        }
      }
      // Sorting brings equal members together, with their groups in entry order. If group 0 lists
      // a and b and group 1 lists a, the index becomes (a,0), (a,1), (b,0), and user a gets the
      // DNs of groups 0 and 1.
      std::ranges::sort(*groups_of_);
    }
    for (const auto& entry : page.Items) {
      if (!objectIsUser(entry, mapping_)) continue;
      model::LdapUser u;
      AttributeParser parser(SchemaOf(mapping_), entry, model::kObjectTypeUser);
      auto parsed = parser.Parse(u);
      // Counted after the class test, so entries of other classes do not dilute the share of lost
      // users that Check works out.
      ++read_;
      if (!parsed) {
        // A user dropped for another required attribute is reported but not counted as lost, since
        // its identifier was readable.
        if (parser.Lacks(kTitleUserId)) ++lost_;
        drops_.Add(parsed.error());
        continue;
      }
      if (!*parsed) continue;
      if (previous_id_) u.PreviousID = ReadFieldText(entry, *previous_id_);
      if (association == model::UserGroupAssociationType::kMemberOf) {
        AppendMemberOf(entry, mapping_, u);
      }
      if (by_members) {
        // Group DNs that parsing may have set are discarded, so that membership comes from the
        // groups' member lists alone.
        u.GroupDNs.clear();
        // The key is a view into u, so u must not be moved until the lookup is done. It is matched
        // exactly: a member value that differs from the DN in letter case or spacing finds
        // nothing.
        const std::string_view key = by_uid ? u.Uid : u.DN;
        // The search compares only the member part of each pair and lands on its first occurrence;
        // the loop then walks the run of equal members.
        auto it = std::ranges::lower_bound(*groups_of_, key, {}, &MemberOf::first);
        for (; it != groups_of_->end() && it->first == key; ++it) {
          u.GroupDNs.push_back(groups.Items[it->second].DN);
        }
      }
      users_.push_back(std::move(u));
    }
  }

  Result<std::vector<model::ImportUserDTO>> Finish(const Context& ctx,
                                                   const model::ImportEntriesReq& req) override {
    if (auto s = Check(); !s) return Fail(s.error());
    return TakeRecords(ctx, req, req.Groups);
  }

  // Hands over the users gathered since the last call, so it can be called after each page as well
  // as once at the end. It does not run Check itself.
  Result<std::vector<model::ImportUserDTO>> TakeRecords(const Context& ctx,
                                                        const model::ImportEntriesReq& req,
                                                        const model::LDAPEntries& groups) override {
    std::vector<model::LdapUser> users = std::move(users_);
    // A moved-from vector has no guaranteed content; clearing it makes the next page start from an
    // empty list.
    users_.clear();
    // Groups are parsed on the first call only; later calls reuse that result and ignore their
    // groups argument.
    if (!groups_) {
      auto parsed = entries_.ParseGroupEntries(ctx, groups, req.AttributeMapping);
      if (!parsed) return Fail(parsed.error());
      groups_ = std::move(*parsed);
    }
    l_.Debugf("Transfer entries, filtered before users counts: {}", users.size());
    filterEntries(req, users);
    if (req.ImportByRule)
      l_.Debugf("Transfer entries, filtered after users counts: {}", users.size());
    return TranslateLdapUsers(l_, std::move(users), *groups_, req);
  }

  // Most users without an identifier is a mapping that reads the wrong
  // attribute, not a directory that lost them: an import of what is left
  // would take everyone else for gone.
  Status Check() override {
    drops_.Log(l_, "ParseUserEntries");
    // Resetting the report keeps a later call from logging the same drops again. read_ and lost_
    // are not reset, so the share covers the whole transfer up to now.
    drops_ = {};
    // Exactly half is still accepted: of 10 users read, 5 lost gives 10 <= 10 and passes, while 6
    // gives 12 > 10 and fails.
    if (lost_ == 0 || lost_ * 2 <= read_) return Ok();
    l_.Warnf("Transfer entries, {} of {} user entries have no unique identifier", lost_, read_);
    return Fail(errs::NewError(
        kCodeEntriesEmpty,
        Error::New(fmt::format("{} of {} user entries have no unique identifier", lost_, read_))));
  }

  // The users parsed so far; the parse failures are logged.
  std::vector<model::LdapUser> TakeUsers() {
    drops_.Log(l_, "ParseUserEntries");
    drops_ = {};
    return std::move(users_);
  }

 private:
  DirectoryEntryService& entries_;
  log::Logger& l_;
  // Held by value because each page takes its schema pointer from it.
  const model::LdapIntegrationConfig mapping_;
  // The identifier field before its last change, read beside the new one.
  const std::optional<model::FieldAttribute> previous_id_;
  // Each member value with a group that lists it (its place in the group
  // entries), sorted, for an association by the groups' members; made with
  // the first page, it points into its group entries, which every page
  // shares.
  using MemberOf = std::pair<std::string_view, uint32_t>;
  std::optional<std::vector<MemberOf>> groups_of_;
  std::vector<model::LdapUser> users_;
  std::optional<std::vector<model::LdapGroup>> groups_;  // parsed with the first records
  DropReport drops_;
  size_t read_ = 0;  // user entries read
  size_t lost_ = 0;  // of them, left out for want of an identifier
};

class importEntryService : public DirectoryEntryService {
 public:
  importEntryService(std::shared_ptr<cfgs::LocalConfigs> configs, log::LoggerPtr l)
      : configs_(std::move(configs)), l_(std::move(l)) {}

  // An entry that cannot be parsed never fails the call; it is only missing from the result and
  // counted in the log line.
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
      // A unit needs at least one component above its own: "OU=Sales,DC=org" has two and
      // qualifies, "OU=Sales" alone does not. Entries skipped here are not counted as dropped.
      if (!pairs || pairs->size() < 2) continue;
      // Units are read through the group mapping, and only the ID is taken from this record. A
      // missing attribute that the group mapping requires therefore drops the unit too.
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
    return parseUsers(req);
  }

  // Takes the entry as a user without testing its object class. An empty optional means the schema
  // has no user type. Group DNs are filled only for the kMemberOf association, because the others
  // need group entries, which this call does not receive.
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
    // Runs the whole request as a transfer of one page, so the identifier check applies here as
    // well.
    auto transfer = StartTransfer(req.AttributeMapping, std::nullopt);
    transfer->AddPage(req.Users, req.Groups);
    return transfer->Finish(ctx, req);
  }

  std::unique_ptr<UserTransfer> StartTransfer(
      const model::LdapIntegrationConfig& mapping,
      std::optional<model::FieldAttribute> previous_id) override {
    // The transfer refers back to this service and its logger, so the service must stay alive
    // until the transfer is finished.
    return std::make_unique<userTransfer>(*this, *l_, mapping, std::move(previous_id));
  }

 private:
  std::vector<model::LdapUser> parseUsers(const model::ImportEntriesReq& req) {
    userTransfer t(*this, *l_, req.AttributeMapping, std::nullopt);
    t.AddPage(req.Users, req.Groups);
    return t.TakeUsers();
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
