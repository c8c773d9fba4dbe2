/*
 * Brings one platform user in line with the customer's directory. Run passes a single parameter
 * struct through a fixed list of steps, which load the local user, the import record and the
 * configuration, read the user from LDAP, check the organization unit and write the changes. A
 * user that is gone from the directory or outside the connected units is deactivated, which ends
 * the run early but successfully. The early end is signalled with the SkipCommandSteps error, and
 * other errors stop the run and reach the caller.
 */
#include "directory/ldap_user_sync.h"

#include <functional>
#include <utility>

#include "data/define/enums.h"
#include "directory/codes.h"
#include "directory/directory_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/strings/base64.h"
#include "lib/strings/hex.h"
#include "lib/strings/ldap_filter.h"
#include "lib/strings/uuid.h"
#include "lib/utils/digest.h"

namespace tavix::directory {

// A marker and not a failure: a step returns it to end the run, and Run turns it into Ok.
const Error& SkipCommandSteps() {
  static const Error e = Error::New("SkipCommandSteps");
  return e;
}

// Undoes the text form in which the import stored a directory id, giving back the bytes the server
// holds. It returns nullopt when the text does not fit its type, and a type not handled here means
// that the text already is the raw value.
std::optional<std::string> RawDirectoryID(std::string_view stored, std::string_view type) {
  if (type == model::kFieldTypeBytes) return strings::Base64Decode(stored);
  if (type == model::kFieldTypeGuid) {
    // The text writes the first three groups little-endian.
    auto bytes = strings::ParseUuid(stored, /*any_case=*/true);
    if (!bytes) return std::nullopt;
    // The GUID text 00112233-4455-6677-8899-aabbccddeeff becomes the bytes 33 22 11 00, 55 44, 77
    // 66, and then 88 to ff in the order written.
    const strings::UuidBytes raw = strings::SwapGuidOrder(*bytes);
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  if (type == model::kFieldTypeMd5) {
    static const std::string kEmptyDigest = utils::Md5String("");
    // Despite the type's name the id is not a one-way hash: it is the raw value in hex with the
    // digest of an empty input appended. Text without that ending is rejected. The prefix "6162"
    // before the digest decodes to "ab".
    if (!stored.ends_with(kEmptyDigest)) return std::nullopt;
    return strings::HexDecode(stored.substr(0, stored.size() - kEmptyDigest.size()));
  }
  return std::string(stored);
}

// Moves a unit from its own domain to the extra base DNs by dropping its "dc=" parts and appending
// each base. The unit "ou=sales,dc=corp,dc=com" with the extra base "dc=eu,dc=com" gives
// "ou=sales,dc=eu,dc=com". Without extra bases the unit is returned as it is.
std::vector<std::string> ImportedUnitDns(const std::string& unit_dn,
                                         const std::vector<std::string>& extra_base_dns) {
  if (extra_base_dns.empty()) return {unit_dn};
  std::vector<std::string> kept;
  size_t start = 0;
  while (true) {
    size_t comma = unit_dn.find(',', start);
    // When no comma is left, npos is passed as the length, which takes the rest of the string as
    // the last part.
    std::string part = unit_dn.substr(start, comma == std::string::npos ? comma : comma - start);
    if (part.compare(0, 3, "dc=") != 0) kept.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<std::string> out;
  for (const auto& base : extra_base_dns) {
    std::string dn;
    // Each kept part brings its own trailing comma, so the base can follow directly. A unit made
    // of "dc=" parts alone gives just the base.
    for (const auto& p : kept) dn += p + ",";
    out.push_back(dn + base);
  }
  return out;
}

namespace {

// The state of one run. Each step reads what earlier steps filled in, so a field is meaningful
// only after its step has succeeded. Two fields share a type: ldapIntegrationConfig supplies the
// id attribute and its type, attrMapping the unit ids and the mapping used to parse the entry.
struct LdapSpecificUserSyncParams {
  std::string userID;
  model::User localUser;
  po::ImportUser importUser;
  model::LdapUser ldapUser;
  model::LdapIntegrationConfig ldapIntegrationConfig;
  model::LdapDeployConfig ldapDeployConfig;
  model::LdapBaseConfig baseConfig;
  model::LdapIntegrationConfig attrMapping;
  models::ProfileMasterInfo pm;
};

constexpr std::string_view kStatusPending = "PENDING";
constexpr std::string_view kStatusDeactivated = "DEACTIVATED";

class ldapSpecificUserSyncCmd : public LdapSpecificUserSyncCmd {
 public:
  explicit ldapSpecificUserSyncCmd(LdapSpecificUserSyncDeps deps) : d_(std::move(deps)) {}

  Status Run(const Context& ctx, const std::string& user_id) override {
    d_.logger->Infof("sync specific user: {}", user_id);
    LdapSpecificUserSyncParams p;
    p.userID = user_id;
    using Step = Status (ldapSpecificUserSyncCmd::*)(const Context&, LdapSpecificUserSyncParams&);
    // The order is part of the logic, because later steps use the results of earlier ones.
    // updateUser must stay last, since it activates the user and relies on the directory and unit
    // checks having passed.
    static constexpr std::pair<std::string_view, Step> kSteps[] = {
        {"getUserFromLocal", &ldapSpecificUserSyncCmd::getUserFromLocal},
        {"getImportUserRecord", &ldapSpecificUserSyncCmd::getImportUserRecord},
        {"getLdapConfig", &ldapSpecificUserSyncCmd::getLdapConfig},
        {"getUserFromLdap", &ldapSpecificUserSyncCmd::getUserFromLdap},
        {"checkUserInOU", &ldapSpecificUserSyncCmd::checkUserInOU},
        {"updateUser", &ldapSpecificUserSyncCmd::updateUser},
    };
    for (const auto& [name, step] : kSteps) {
      Status s = (this->*step)(ctx, p);
      if (s) continue;
      if (s.error().Is(SkipCommandSteps())) return Ok();
      d_.logger->Warnf("{} failed, {}", name, s.error().Text());
      return s;
    }
    return Ok();
  }

 private:
  gateway::StrategyProxy& platform() { return d_.strategy_manager->Strategy(); }

  Status getUserFromLocal(const Context&, LdapSpecificUserSyncParams& p) {
    auto user = platform().GetUserByID(p.userID);
    if (!user) {
      d_.logger->Warnf("GetUserByID failed {}", user.error().Text());
      return Fail(user.error());
    }
    if (!*user) {
      return Fail(
          errs::NewErrorByMsg(kCodeUserDoesNotExist, "user " + p.userID + " does not exist"));
    }
    // A user with an SSO id is left alone: the run ends here as a success, before the directory is
    // contacted.
    if (!(*user)->SsoUuid.empty()) {
      d_.logger->Warnf("the user is a sso account, don't need to sync {}", p.userID);
      return Fail(SkipCommandSteps());
    }
    p.localUser = std::move(**user);
    return Ok();
  }

  Status getImportUserRecord(const Context&, LdapSpecificUserSyncParams& p) {
    dao::ImportUserQuery q;
    // The same status value that updateUser writes back to the row.
    q.Status = 2;
    q.MatchWorkerID = p.userID;
    auto rows = d_.import_user_dao->GetByQuery(q);
    if (!rows) {
      d_.logger->Warnf("importUserDao.GetByQuery failed {}", rows.error().Text());
      return Fail(rows.error());
    }
    if (rows->rows.empty()) {
      return Fail(
          errs::NewErrorByMsg(kCodeUserDoesNotExist, "user " + p.userID + " does not exist"));
    }
    // The first row is used if the query finds several.
    p.importUser = std::move(rows->rows.front());
    return Ok();
  }

  Status getLdapConfig(const Context& ctx, LdapSpecificUserSyncParams& p) {
    auto& dir = *d_.directory_service;
    auto mapping = dir.GetLdapIntegrationConfig(ctx);
    if (!mapping) {
      d_.logger->Warnf("GetLdapIntegrationConfig failed {}", mapping.error().Text());
      return Fail(mapping.error());
    }
    p.ldapIntegrationConfig = std::move(*mapping);
    auto deploy = dir.GetDeployConfig(ctx);
    if (!deploy) {
      d_.logger->Warnf("GetDeployConfig failed {}", deploy.error().Text());
      return Fail(deploy.error());
    }
    p.ldapDeployConfig = std::move(*deploy);
    auto base = dir.GetLdapBaseConfig(ctx);
    if (!base) {
      d_.logger->Warnf("GetLdapBaseConfig failed {}", base.error().Text());
      return Fail(base.error());
    }
    // Microsoft Entra ID has no LDAP server to read the user from.
    if (base->LdapImpl == define::kLdapImplEntraID) {
      return Fail("single-user sync is not supported for Microsoft Entra");
    }
    p.baseConfig = std::move(*base);
    // Reads p.baseConfig, so it has to follow the move that fills it.
    auto attr = dir.GetAttrMappingConfig(p.baseConfig);
    if (!attr) {
      d_.logger->Warnf("GetAttrMappingConfig failed {}", attr.error().Text());
      return Fail(attr.error());
    }
    p.attrMapping = std::move(*attr);
    auto pm = d_.import_service->GetPmInfo(ctx, "");
    if (!pm) {
      d_.logger->Warnf("GetPmInfo failed {}", pm.error().Text());
      return Fail(pm.error());
    }
    p.pm = pm->Info.value_or(models::ProfileMasterInfo{});
    return Ok();
  }

  // Sends one lifecycle operation for this user alone; deactivate and updateUser both go through
  // it.
  Status lifecycle(const LdapSpecificUserSyncParams& p, std::string_view operation) {
    model::ProfileMasterUpdateUsersLifecycleParams params;
    params.PmID = p.pm.ID;
    params.PmName = p.pm.Name;
    params.UserIDs = std::vector<std::string>{p.userID};
    params.Operation = std::string(operation);
    auto r = platform().ProfileMasterUpdateUsersLifecycle(params);
    if (!r) {
      d_.logger->Warnf("ProfileMasterUpdateUsersLifecycle failed {}", r.error().Text());
      return Fail(r.error());
    }
    return Ok();
  }

  // Deactivates a user that is not yet deactivated; the run ends either way.
  Status deactivate(const LdapSpecificUserSyncParams& p) {
    if (p.localUser.Status != kStatusDeactivated) {
      // If the platform refuses, its error is returned instead of the marker, so the run is
      // reported as failed and not as skipped.
      if (auto s = lifecycle(p, model::kLifeCycleDeactivate); !s) return s;
    }
    // Returning Ok here would let Run go on to updateUser, which activates a user whose local
    // status is DEACTIVATED and so would undo the decision.
    return Fail(SkipCommandSteps());
  }

  // Looks the user up by the stored directory id under the configured base DNs. Only a clear "does
  // not exist" leads to deactivation; a connection error, a failed search or several matches fail
  // the run and leave the user's status alone.
  Status getUserFromLdap(const Context& ctx, LdapSpecificUserSyncParams& p) {
    const model::FieldAttribute* id_field = nullptr;
    if (p.ldapIntegrationConfig.AttributeSchema) {
      if (const auto* user =
              p.ldapIntegrationConfig.AttributeSchema->Find(model::kObjectTypeUser)) {
        auto it = user->Attributes.find("id");
        if (it != user->Attributes.end()) id_field = &it->second;
      }
    }
    // The configured unique identifier wins, and the attribute mapped to "id" is the fallback. The
    // value's type comes from the "id" field in both cases.
    std::string id_attr = p.ldapIntegrationConfig.UniqueIdentifierAttribute;
    if (id_attr.empty() && id_field != nullptr) id_attr = id_field->AttributeName;
    // The import stored the id in the form of its field type; the directory
    // is asked for the raw value it came from.
    const std::string_view type = id_field != nullptr ? std::string_view(id_field->Type) : "";
    auto raw = RawDirectoryID(p.importUser.ThirdPartyID, type);
    if (!raw) {
      return Fail(Error::New(fmt::format("the stored directory id {} is not a {} value",
                                         p.importUser.ThirdPartyID, type)));
    }
    // The user filter is placed inside parentheses here, so it has to be configured without an
    // outer pair. With "objectClass=person" and the attribute uid, the result starts
    // "(&(objectClass=person)(uid=". The id is escaped because raw bytes may equal filter
    // characters such as a parenthesis or an asterisk.
    const std::string filter = "(&(" + p.ldapDeployConfig.ImportConfig.UserFilter + ")(" + id_attr +
                               "=" + strings::EscapeLdapFilterBytes(*raw) + "))";

    auto conn = d_.directory_service->GetOrCreateAuthConn(ctx);
    if (!conn) {
      d_.logger->Warnf("getOrCreateAuthConn failed {}", conn.error().Text());
      return Fail(conn.error());
    }
    // Where the import read users: the root DN and each extra base DN.
    std::optional<model::LDAPEntry> found;
    std::optional<Error> failure;
    // The search goes on after a hit, because a second base may hold another match, and then it is
    // unclear which entry is the user. A base without a match is passed over, while another error
    // ends the loop, as the remaining bases could no longer prove the user absent.
    for (const auto& dn : p.baseConfig.GetAllBaseDn()) {
      auto e = (*conn)->Get(dn, filter, p.ldapDeployConfig.ImportConfig.UserField);
      if (!e && e.error().Is(model::DoesntExist())) continue;
      if (!e) {
        failure = e.error();
        break;
      }
      if (found) {
        failure = model::TooManyEntries();
        break;
      }
      found = std::move(*e);
    }
    if (!failure && !found) failure = model::DoesntExist();
    Result<model::LDAPEntry> entry =
        failure ? Result<model::LDAPEntry>(Fail(*failure)) : std::move(*found);
    if (!entry) {
      d_.logger->Warnf("get user {} by uuid failed {}", p.importUser.ThirdPartyID,
                       entry.error().Text());
      if (!entry.error().Is(model::DoesntExist())) return Fail(entry.error());
      d_.logger->Infof("user {} does not exist, deactivate user", p.importUser.ThirdPartyID);
      return deactivate(p);
    }
    auto user = d_.entry_service->ParseUserEntry(ctx, *entry, &p.attrMapping);
    // Parsing can fail in two ways: with an error, or with an empty result when the mapping has no
    // user schema. Both must be caught before the double dereference below.
    if (!user || !*user) {
      std::string why = user ? "the mapping has no user schema" : user.error().Text();
      d_.logger->Warnf("parse user failed {}", why);
      return Fail(user ? Error::New(why) : user.error());
    }
    p.ldapUser = std::move(**user);
    return Ok();
  }

  // Deactivates a user whose entry lies outside the connected units. Without a list of unit ids
  // there is no restriction, and the step passes.
  Status checkUserInOU(const Context& ctx, LdapSpecificUserSyncParams& p) {
    const auto& ids = p.attrMapping.ConnectOuIds;
    if (!ids || ids->empty()) return Ok();
    auto units = d_.ad_ou_dao->ListByIds(ctx, *ids, {1});
    // Failing to read the units says nothing about where the user belongs, so the run fails
    // instead of deactivating.
    if (!units) return Fail(units.error());
    const std::vector<std::string> extra =
        p.baseConfig.ExternalBaseDNs.value_or(std::vector<std::string>{});
    std::vector<std::string> dns;
    for (const auto& u : *units) {
      // The units are rewritten for the extra base DNs, so that a user read from one of those
      // bases can match as well.
      for (auto& dn : ImportedUnitDns(u.DN, extra)) dns.push_back(std::move(dn));
    }
    if (InsideAnyUnit(p.ldapUser.DN, dns)) return Ok();
    d_.logger->Infof("user {} does not in organization unit, deactivate user",
                     p.importUser.ThirdPartyID);
    return deactivate(p);
  }

  Status updateUser(const Context&, LdapSpecificUserSyncParams& p) {
    const auto& local = p.localUser;
    const auto& ldap = p.ldapUser;
    // Reaching this point means that the entry was found and passed the unit check, so a user
    // still pending or deactivated is activated.
    if (local.Status == kStatusPending || local.Status == kStatusDeactivated) {
      if (auto s = lifecycle(p, model::kLifeCycleActivate); !s) return s;
    }
    // The platform is called only when a name or the email differs, and then all three values are
    // sent together.
    if (ldap.FirstName != local.FirstName || ldap.LastName != local.LastName ||
        ldap.Email != local.UserEmail) {
      model::ProfileMasterUpdateUsersAttributeParams params;
      params.PmID = p.pm.ID;
      params.PmName = p.pm.Name;
      model::PMUserAttribute attr;
      attr.UserID = p.userID;
      attr.Email = ldap.Email;
      attr.FirstName = ldap.FirstName;
      attr.LastName = ldap.LastName;
      params.Users = std::vector<model::PMUserAttribute>{std::move(attr)};
      auto r = platform().ProfileMasterUpdateUsersAttributes(params);
      if (!r) {
        d_.logger->Warnf("ProfileMasterUpdateUsersAttributes failed {}", r.error().Text());
        return Fail(r.error());
      }
    }
    // A reference to the record loaded by getImportUserRecord, so the columns not set below go
    // back as they were read. The row is written even if nothing differed, and after the platform
    // calls, so a failure there leaves it as it was.
    auto& row = p.importUser;
    row.FirstName = db::CipherText{ldap.FirstName};
    row.LastName = db::CipherText{ldap.LastName};
    row.Email = db::CipherText{ldap.Email};
    row.Status = 2;
    if (auto s = d_.import_user_dao->Update(row); !s) {
      d_.logger->Warnf("importUserDao.Update failed {}", s.error().Text());
      return s;
    }
    return Ok();
  }

  LdapSpecificUserSyncDeps d_;
};

}  // namespace

std::unique_ptr<LdapSpecificUserSyncCmd> NewLdapSpecificUserSyncCmd(LdapSpecificUserSyncDeps deps) {
  return std::make_unique<ldapSpecificUserSyncCmd>(std::move(deps));
}

}  // namespace tavix::directory
