// The directory's lifecycle: set-up, change of the connection settings,
// status, removal and the initial settings of a kind.
#include <chrono>
#include <mutex>
#include <utility>

#include "data/define/enums.h"
#include "directory/codes.h"
#include "directory/directory_service_impl.h"
#include "frame/build/version.h"
#include "frame/cfgs/config_keys.h"
#include "frame/metadata/request_context.h"
#include "lib/errors/errs.h"
#include "lib/utils/random.h"

namespace tavix::directory {
namespace {

// Sets up, updates, switches on or off and removes the one directory connection. Its state lives
// in the local settings store, with the base settings and the attribute mapping also cached. Setup
// and update both go through SafeRegister, which takes the register lock, tries the new settings
// against the directory, stores them and then activates. A setup over an existing directory hands
// in its removal as a step that runs between the checks and the store. Both removals take the same
// lock, and removeRegistered expects it to be held already.
constexpr std::string_view kTypeAD = "AD";
constexpr std::string_view kActionActivate = "activate";

// The settings both removals delete, in this order; the last one switches the
// environment type back to its default.
constexpr std::string_view kRemovedKeys[] = {
    cfgs::kLdapIsActivated.Text(),    cfgs::kLdapIsRegistered.Text(),
    cfgs::kLdapCert.Text(),           cfgs::kLdapConfigBase.Text(),
    cfgs::kLdapConfigImport.Text(),   cfgs::kLdapConfigAttrMapping.Text(),
    cfgs::kLdapPreviousUserId.Text(), cfgs::kVqsEnable.Text(),
};

// Gives failures of the settings store one code and keeps the cause inside, so callers can tell
// them from a refusal by the directory.
Error DbError(const Error& cause) { return errs::NewError(kCodeDB, cause); }

std::string DisplayName(std::string_view kind) {
  return std::string(define::LdapImplType(kind).GetName());
}

model::Entity NamedEntity(std::string type, std::string display_name) {
  model::Entity e;
  e.Type = std::move(type);
  e.DisplayName = std::move(display_name);
  return e;
}

// The parameters as a debug line may show them: no password, client secret
// or private key.
std::string RedactedJson(model::RegistrationParams params) {
  // `params` is a copy, so blanking it leaves the caller's settings whole. Taken by reference, it
  // would wipe the password before the bind.
  params.BindPassword.clear();
  if (params.EntraID) params.EntraID->ClientSecret.clear();
  if (params.Certificate) params.Certificate->Key.clear();
  auto json = models::EncodeJSON(params);
  return json ? *json : json.error().Text();
}
std::string RedactedJson(model::EntraIDConfig entra) {
  // Blanks a copy here too; the caller still needs the real secret for the check and the store.
  entra.ClientSecret.clear();
  auto json = models::EncodeJSON(entra);
  return json ? *json : json.error().Text();
}
std::string RedactedJson(model::LdapBaseConfig base) {
  // One record serves both kinds, so both secrets are blanked: the bind password of an LDAP
  // registration and the client secret of an Entra one.
  base.BindPassword.clear();
  base.ClientSecret.clear();
  auto json = models::EncodeJSON(base);
  return json ? *json : json.error().Text();
}

// A record stored as JSON; none when absent or not readable as the record.
template <typename T>
Result<std::optional<T>> StoredRecord(cfgs::LocalConfigs& configs, cfgs::JsonConfigKey key) {
  // A failed read has to stay an error, because callers act on "none": LdapBaseUpdate answers "not
  // registered", and restoreCert deletes the stored certificate.
  auto text = configs.GetJsonText(key);
  if (!text) return Fail(DbError(text.error()));
  if (!*text) return std::optional<T>{};
  auto record = models::DecodeJSON<T>(**text);
  if (!record) return std::optional<T>{};
  return std::optional<T>(std::move(*record));
}

// Closes what it holds when it goes: the bound connection first, then the
// unbound one it came from.
struct ConnCloser {
  LDAPConnPtr unbound;
  BindLDAPConnPtr bound;
  ~ConnCloser() {
    // Either pointer may be null when a registration stops early, after a failed dial or a refused
    // bind. Close errors are dropped, as the outcome is already decided by then.
    if (bound) (void)bound->Close();
    if (unbound) (void)unbound->Close();
  }
};

// The connection settings every registration and the initial settings of a
// kind share.
void SetConfigFields(model::LdapBaseConfig& base, const model::RegistrationParams& params) {
  // Agent ids, creation time, certificate names and the Entra fields are not set here; each caller
  // adds the ones it needs.
  base.Platform = 2;
  base.Host = params.Host;
  base.Port = params.Port;
  base.BindDn = params.BindDn;
  base.BindPassword = params.BindPassword;
  base.RootDn = params.RootDn;
  base.ExternalBaseDNs = params.ExternalBaseDNs;
  base.GoogleDomains = params.GoogleDomains;
  base.Type = params.Type;
  base.LdapImpl = params.LdapImpl;
  // Taken from the running build, so each registration or update writes the current version again.
  base.Version = std::string(build::VersionName());
  base.SSL = params.UseSSL;
}

// The answer for a directory that could not be reached or did not answer,
// its message saying why.
Error Unreachable(bool ad, const Error& cause) {
  return Explained(
      errs::NewErrorByMsg(ad ? kCodeUnreachableAD : kCodeUnreachableLDAP, "dial failed"),
      "dial failed", FailureCause(cause));
}

// Takes the register lock; while another operation holds it, gives up when
// the caller's request ends (the server stops).
Result<std::unique_lock<std::timed_mutex>> LockRegister(std::timed_mutex& mu, const Context& ctx) {
  // The lock is taken in slices of 50 ms, with a look at the context after each miss, so a
  // cancelled request stops waiting about 50 ms later at most. The lock is handed to the caller
  // and is released when the caller's variable goes.
  std::unique_lock lock(mu, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return lock;
}

}  // namespace

// Whole seconds since the clock's epoch. Time is read through the clock in the options, so that it
// can be replaced there.
int64_t directoryService::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch())
      .count();
}

// Registers a directory whether or not one exists. An existing one is removed by the `replace`
// step, which SafeRegister calls only after the new settings have passed; the log entry, the
// notice and the event follow only on success.
Status directoryService::LdapSetup(const Context& ctx, model::RegistrationParams params) {
  auto vqs = envManager_->IsVQSEnabled(ctx);
  // A flag that cannot be read counts as off, and the setup goes on without the ping check.
  if (vqs && *vqs) {
    auto hub = strategyManager_->Strategy().SystemGetHubInfo(ctx);
    if (!hub) return Fail(hub.error());
    if (!hub->HostPingPassed) {
      return Fail(errs::NewErrorByMsg(kCodeSetupNeedWaitPing, "need wait ping success"));
    }
  }

  auto registered = IsRegistered();
  // Stored settings alone are enough to replace, since InitLdapByType writes them without the
  // registered flag. For the same reason a failed read of the flag is not an error here.
  const bool replacing = (registered && *registered) || configs_->Exits(cfgs::kLdapConfigBase);
  // The directory in place goes only once the new settings have passed their
  // checks: a refused setup leaves it working, with its settings, units,
  // rules and connections.
  RegisterStep replace;
  // Tells the failure branch below whether the old directory is already gone.
  bool removed = false;
  std::optional<model::ClientCert> previous_cert;
  if (replacing) {
    // Read before SafeRegister, because registerLdap overwrites or deletes the stored certificate
    // before it dials.
    auto cert = StoredRecord<model::ClientCert>(*configs_, cfgs::kLdapCert);
    if (!cert) return Fail(cert.error());
    previous_cert = std::move(*cert);
    // The registration in place is the one this setup removes.
    params.SkipCheckRegister = true;
    replace = [&]() -> Status {
      // The environment the setup began on stays chosen: its events and
      // notices go to the same user platform.
      auto r = removeRegistered(ctx, true, /*keep_environment=*/true);
      if (!r) return Fail(r.error());
      removed = true;
      return Ok();
    };
  }

  if (auto s = SafeRegister(ctx, params, replace); !s) {
    // The old certificate goes back only while its directory still stands. Once `removed` is set
    // there is nothing it belongs to, and the Entra path never replaces the certificate before
    // that step.
    if (replacing && !removed && params.LdapImpl != define::kLdapImplEntraID) {
      restoreCert(previous_cert);
    }
    return s;
  }

  systemLog_->ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventSetup))
      .ActorUserByID(metadata::GetUserID(ctx))
      .Target(NamedEntity("ldap", DisplayName(params.LdapImpl)))
      .EventSuccess()
      .Post();
  notifyIdpUpdated(ctx);
  eventBus_->Publish(kTopicDirectorySetuped);
  return Ok();
}

// Does the whole registration under the lock, so two setups, or a setup and a removal, cannot mix
// their writes. `before_store` therefore runs with the lock held and must not take it again: the
// mutex is not recursive, so LdapRemove called from there would not get it.
Status directoryService::SafeRegister(const Context& ctx, const model::RegistrationParams& params,
                                      const RegisterStep& before_store) {
  auto lock = LockRegister(registerMutex_, ctx);
  if (!lock) return Fail(lock.error());
  // The path is chosen by LdapImpl, not by Type, which only separates AD from LDAP answers further
  // down.
  Status s = params.LdapImpl == define::kLdapImplEntraID
                 ? setupEntraIDClient(ctx, params, before_store)
                 : registerLdap(params, before_store);
  if (!s) {
    l_->Warnf("register failed {}", s.error().Text());
    return s;
  }
  // Has to follow the registration, as activate refuses while the registered flag is not set.
  if (auto a = activate(ctx); !a) {
    l_->Warnf("activated failed {}", a.error().Text());
    return a;
  }
  return Ok();
}

// Setup over an existing directory and update both set SkipCheckRegister, since the registration
// found would be the one they replace.
Status directoryService::checkNotRegistered(const model::RegistrationParams& params) {
  if (params.SkipCheckRegister) return Ok();
  auto registered = IsRegistered();
  if (!registered) return Fail(registered.error());
  if (*registered) {
    l_->Warnf("already registered");
    return Fail(errs::NewErrorByMsg(kCodeRegistered, "already registered"));
  }
  return Ok();
}

// `usable` may be true only when `cert` holds a value, because it is dereferenced without a check.
// When false, the stored certificate is deleted, so none of an earlier registration is left
// behind.
Status directoryService::storeCert(const std::optional<model::ClientCert>& cert, bool usable) {
  if (usable) {
    l_->Infof("save client cert");
    auto json = models::EncodeJSON(*cert);
    if (!json) return Fail(json.error());
    if (auto s = configs_->SetJsonText(cfgs::kLdapCert, *json); !s) return Fail(DbError(s.error()));
  } else if (auto s = configs_->DeleteConfig(cfgs::kLdapCert.Text()); !s) {
    return Fail(DbError(s.error()));
  }
  return Ok();
}

// Works from the cheapest check to the store: registered flag, certificate, dial, bind, base DNs,
// then `before_store` and the settings. Nothing but the certificate is written until the server
// has accepted everything, which is why callers restore only the certificate after a refusal.
Status directoryService::registerLdap(const model::RegistrationParams& params,
                                      const RegisterStep& before_store) {
  if (l_->Enabled(log::Level::kDebug)) {
    l_->Debugf("register {}", RedactedJson(params));
  }
  l_->Infof("register");
  if (auto s = checkNotRegistered(params); !s) return s;

  // The certificate is set before any connection is tried, and stays so
  // when the registration fails.
  const bool usable = params.Certificate && params.Certificate->IsValid();
  // An incomplete certificate counts as none, and the dialer is reset so that it does not go on
  // using an earlier one.
  ldapDialer_->SetClientCert(usable ? params.Certificate : std::nullopt);
  if (auto s = storeCert(params.Certificate, usable); !s) return s;

  const bool ad = params.Type == kTypeAD;
  // Declared before the dial so that every return below closes what has been opened so far.
  ConnCloser conns;
  auto unbound = ldapDialer_->Dial(params.Host, static_cast<int>(params.Port), params.UseSSL);
  if (!unbound) {
    if (ad) {
      l_->Warnf("dial ad conn failed {}", unbound.error().Text());
    } else {
      l_->Warnf("dial ldap conn failed {}", unbound.error().Text());
    }
    return Fail(Unreachable(ad, unbound.error()));
  }
  conns.unbound = *unbound;
  auto bound = conns.unbound->Upgrade(params.BindDn, params.BindPassword);
  if (!bound) {
    // Whatever the server said, the answer is the one code: the refinements
    // of a refused bind are for users' log-ins, not for the service account.
    // A bind that got no answer (the directory fell silent) is no refusal.
    l_->Warnf("upgrade to bind auth params failed {}", bound.error().Text());
    if (ldap::IsResultCode(bound.error(), ldap::kErrorNetwork)) {
      return Fail(Unreachable(ad, bound.error()));
    }
    // The client refuses an empty password before anything is sent.
    const std::string words = ldap::IsResultCode(bound.error(), ldap::kErrorEmptyPassword)
                                  ? std::string("missing field bind_password")
                                  : FailureCause(bound.error());
    return Fail(
        Explained(errs::NewErrorByMsg(kCodeBindAuthFailed, "dial failed"), "dial failed", words));
  }
  conns.bound = *bound;
  // Needs the bound connection, as the base DNs are searched with the service account's rights.
  if (auto s = checkBaseDns(*conns.bound, params); !s) return s;
  if (before_store) {
    // The directory replaced took its certificate with it.
    if (auto s = before_store(); !s) return s;
    if (auto s = storeCert(params.Certificate, usable); !s) return s;
  }

  model::LdapBaseConfig base;
  // New ids are made on each pass, so an update through LdapBaseUpdate changes both ids and the
  // creation time too.
  base.AgentConfigID = utils::NewUUID();
  base.AgentId = utils::NewUUID();
  SetConfigFields(base, params);
  base.CreatedAt = now();
  if (params.Certificate) {
    base.CrtName = params.Certificate->CrtName;
    base.KeyName = params.Certificate->KeyName;
  }
  l_->Infof("register {} directoryService successfully", params.Type);
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("configs {}", RedactedJson(base));
  return storeRegistered(base);
}

// Searches for each base DN in turn and stops at the first that fails. With three DNs and the
// second missing, the third is never asked and the message names the second.
Status directoryService::checkBaseDns(BindLDAPConn& conn, const model::RegistrationParams& params) {
  const bool ad = params.Type == kTypeAD;
  // Google's directory is asked for a person entry under the DN, the others for any entry.
  const std::string_view filter = params.LdapImpl == define::kLdapImplGoogleLdap
                                      ? "(objectclass=inetOrgPerson)"
                                      : "(objectclass=*)";
  const auto dns = params.GetAllBaseDn();
  for (size_t i = 0; i < dns.size(); ++i) {
    auto found = conn.Exist(dns[i], filter);
    if (found && *found) continue;
    if (!found) {
      l_->Warnf("check baseDN {} failed {}", i, found.error().Text());
      // No answer from the server says nothing about the DN, so it is reported as unreachable and
      // not as a wrong DN.
      if (ldap::IsResultCode(found.error(), ldap::kErrorNetwork)) {
        return Fail(Unreachable(ad, found.error()));
      }
    } else if (ad) {
      l_->Warnf("no entry found under BASE DN");
    }
    if (ad) return Fail(errs::NewErrorByMsg(kCodeWrongBaseDN, "wrong baseDN " + dns[i]));
    return Fail(errs::NewErrorByMsg(kCodeWrongRootDN, "wrong rootDN " + dns[i]));
  }
  return Ok();
}

// The Entra counterpart of registerLdap: the config checker takes the place of dial, bind and base
// DN search, and no certificate is stored.
Status directoryService::setupEntraIDClient(const Context& ctx,
                                            const model::RegistrationParams& params,
                                            const RegisterStep& before_store) {
  // A missing Entra block becomes an empty config, which is left to the checker to judge.
  const model::EntraIDConfig entra = params.EntraID.value_or(model::EntraIDConfig{});
  if (l_->Enabled(log::Level::kDebug)) {
    l_->Debugf("setupEntraIDClient {}", RedactedJson(entra));
  }
  l_->Infof("setupEntraIDClient");
  if (auto s = checkNotRegistered(params); !s) return s;
  if (auto s = entraConfigChecker_(ctx, l_, entra); !s) {
    l_->Warnf("entra config check failed {}", s.error().Text());
    return s;
  }
  // Comes after the checker, so refused credentials leave the directory in place untouched.
  if (before_store) {
    if (auto s = before_store(); !s) return s;
  }

  model::LdapBaseConfig base;
  base.AgentConfigID = utils::NewUUID();
  base.AgentId = utils::NewUUID();
  SetConfigFields(base, params);
  base.Domain = entra.Domain;
  base.ClientID = entra.ClientID;
  base.ClientSecret = entra.ClientSecret;
  l_->Infof("register {} directoryService successfully", params.Type);
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("configs {}", RedactedJson(base));
  if (auto s = storeRegistered(base); !s) return s;
  entraService_->Clear();
  return Ok();
}

// Writes the settings before the flag, so this call never marks a directory as registered whose
// settings failed to store. The cache is set only after both writes have succeeded.
Status directoryService::storeRegistered(const model::LdapBaseConfig& base) {
  auto json = models::EncodeJSON(base);
  if (!json) return Fail(json.error());
  if (auto s = configs_->SetJsonText(cfgs::kLdapConfigBase, *json); !s) {
    return Fail(DbError(s.error()));
  }
  if (auto s = configs_->SetBool(cfgs::kLdapIsRegistered, true); !s) {
    return Fail(DbError(s.error()));
  }
  SetCachedConfigBase(base);

  // A mapping derived for another kind (left by the initial settings of a
  // kind) would read the new directory with the old kind's attributes: it
  // goes, and the next read stores the new kind's defaults. One of the same
  // kind, possibly edited, is kept; either way the next read takes the store.
  auto mapping =
      StoredRecord<model::LdapIntegrationConfig>(*configs_, cfgs::kLdapConfigAttrMapping);
  // For example, a mapping of the AD kind is deleted when `base` is of the Google kind. A mapping
  // without a kind stays, and one that cannot be read does not fail the registration.
  if (mapping && *mapping && !(*mapping)->LdapImpl.empty() &&
      (*mapping)->LdapImpl != base.LdapImpl) {
    if (auto s = configs_->DeleteConfig(cfgs::kLdapConfigAttrMapping.Text()); !s) {
      l_->Warnf("delete attribute mapping failed {}", s.error().Text());
    }
  }
  ClearCachedAttrMapping();
  return Ok();
}

// Turns the stored registration on. The status event is published after the flag is written, so
// that it carries the new state, and its failure does not undo the activation.
Status directoryService::activate(const Context& ctx) {
  l_->Infof("activate");
  auto registered = IsRegistered();
  if (!registered) return Fail(registered.error());
  if (!*registered) {
    l_->Warnf("cant activate: not a registered directoryService");
    return Fail(errs::NewErrorByMsg(kCodeNotRegistered, "has not been registered"));
  }
  if (auto s = configs_->SetBool(cfgs::kLdapIsActivated, true); !s) {
    return Fail(DbError(s.error()));
  }
  (void)PublishServiceStatusEvent();
  (void)GetLdapBaseConfig(ctx);
  return Ok();
}

Status directoryService::PublishServiceStatusEvent() {
  auto configured = IsConfigured();
  if (!configured) return Fail(configured.error());
  // `activated` is read only for a configured directory; otherwise the event says installed, not
  // configured and not activated.
  ServiceStatus status{.installed = true, .configured = *configured, .activated = false};
  if (*configured) {
    auto activated = IsActivated();
    if (!activated) return Fail(activated.error());
    status.activated = *activated;
  }
  eventBus_->Publish(kTopicServicesStatusUpdated, status);
  return Ok();
}

// Brings store and dialer back in step after a failed registration. No certificate means deleting
// the stored one. A failed write is only logged, and the dialer is still set, because the caller
// already has an error to return.
void directoryService::restoreCert(const std::optional<model::ClientCert>& cert) {
  Status s;
  if (cert) {
    auto json = models::EncodeJSON(*cert);
    s = json ? configs_->SetJsonText(cfgs::kLdapCert, *json) : Status(Fail(json.error()));
  } else {
    s = configs_->DeleteConfig(cfgs::kLdapCert.Text());
  }
  if (!s) l_->Warnf("restore client cert failed {}", s.error().Text());
  ldapDialer_->SetClientCert(cert);
}

// Registers the changed settings over the old ones without a `before_store` step, so connected
// units and import rules stay. What the form leaves empty is filled from the store first.
Status directoryService::LdapBaseUpdate(const Context& ctx, model::RegistrationParams params) {
  auto stored = StoredRecord<model::LdapBaseConfig>(*configs_, cfgs::kLdapConfigBase);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(errs::NewErrorByMsg(kCodeNotRegistered, "not registered"));
  auto previous = StoredRecord<model::ClientCert>(*configs_, cfgs::kLdapCert);
  if (!previous) return Fail(previous.error());

  if (*previous) {
    const model::ClientCert& c = **previous;
    // The two halves are filled in separately, each with its file name. A form with no certificate
    // at all thus gets the whole stored one, and a form with both halves keeps its own.
    model::ClientCert& given =
        params.Certificate ? *params.Certificate : params.Certificate.emplace();
    if (given.Crt.empty()) {
      given.Crt = c.Crt;
      given.CrtName = c.CrtName;
    }
    if (given.Key.empty()) {
      given.Key = c.Key;
      given.KeyName = c.KeyName;
    }
  }
  // An empty password means "unchanged", so an administrator can edit the host without typing it
  // again.
  if (params.BindPassword.empty()) params.BindPassword = (*stored)->BindPassword;

  auto empty_caches = [&] {
    ClearCachedConfigBase();
    ClearCachedAttrMapping();
    closeConns();
  };
  // Old settings and connections are dropped before the attempt, and again after a failed one, so
  // that nothing read or opened during it stays in use.
  empty_caches();
  // The directory being updated is itself registered, and the check would refuse it.
  params.SkipCheckRegister = true;
  Status s = SafeRegister(ctx, params);
  if (!s) {
    // The certificate in use and in store goes back to what it was, also
    // when there was none: a refused certificate never stays with the old
    // settings.
    empty_caches();
    restoreCert(*previous);
  }
  return s;
}

// Writes only the activated flag and leaves the connection settings alone. A request for the state
// already in place returns success with no write, log entry or notice.
Status directoryService::LdapUpdateStatus(const Context& ctx, const std::string& action) {
  auto activated = IsActivated();
  if (!activated) return Fail(activated.error());
  auto stored = StoredRecord<model::LdapBaseConfig>(*configs_, cfgs::kLdapConfigBase);
  if (!stored) return Fail(stored.error());
  if (!*stored) {
    l_->Warnf("Entra config not found");
    return Fail("entra config not found");
  }
  // "activate" switches on; any other action switches off.
  const bool wanted = action == kActionActivate;
  l_->Infof("LdapUpdateStatus: {} -> {}", *activated, wanted);
  if (*activated == wanted) return Ok();
  if (auto s = configs_->SetBool(cfgs::kLdapIsActivated, wanted); !s) {
    return Fail(DbError(s.error()));
  }
  // The log wants the past form, so "activate" becomes "activated".
  postManage(ctx, (*stored)->LdapImpl, action + "d");
  notifyIdpUpdated(ctx);
  return Ok();
}

// Stores settings with no host or account for the chosen kind. The registered flag is not set, so
// activate still refuses until a real registration has run.
Status directoryService::InitLdapByType(const Context&, const std::string& kind) {
  model::RegistrationParams params;
  params.LdapImpl = kind;
  // The "AD" written here is the value registerLdap compares with kTypeAD; every other kind is
  // stored as "LDAP".
  params.Type = kind == define::kLdapImplAd ? "AD" : "LDAP";
  model::LdapBaseConfig base;
  SetConfigFields(base, params);
  base.CreatedAt = now();
  l_->Infof("setup initial directory {} successfully", base.Type);
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("configs {}", RedactedJson(base));
  auto json = models::EncodeJSON(base);
  if (!json) return Fail(json.error());
  if (auto s = configs_->SetJsonText(cfgs::kLdapConfigBase, *json); !s) {
    return Fail(DbError(s.error()));
  }
  SetCachedConfigBase(std::move(base));
  return Ok();
}

// Answers with the settings it removed, or with none when nothing was registered. Setup does not
// come through here, as it already holds the lock, and calls removeRegistered directly.
Result<std::optional<model::LdapBaseConfig>> directoryService::LdapRemove(
    const Context& ctx, bool skip_check_activated) {
  l_->Infof("LdapRemove, skipCheckActivated: {}", skip_check_activated);
  auto lock = LockRegister(registerMutex_, ctx);
  if (!lock) return Fail(lock.error());
  return removeRegistered(ctx, skip_check_activated, /*keep_environment=*/false);
}

// Expects the register lock to be held. Unless the check is skipped, an active directory is
// refused and has to be deactivated first.
Result<std::optional<model::LdapBaseConfig>> directoryService::removeRegistered(
    const Context& ctx, bool skip_check_activated, bool keep_environment) {
  if (!skip_check_activated) {
    auto activated = IsActivated();
    if (!activated) return Fail(activated.error());
    if (*activated) return Fail(errs::NewErrorByMsg(kCodeLdapActivated, "activated"));
  }
  auto registered = IsRegistered();
  if (!registered) return Fail(registered.error());
  if (!*registered) return std::optional<model::LdapBaseConfig>{};

  auto stored = StoredRecord<model::LdapBaseConfig>(*configs_, cfgs::kLdapConfigBase);
  // Read before removeSettings deletes the record, because the log entry and the answer need it.
  // Unreadable settings do not stop the removal; an empty record takes their place.
  model::LdapBaseConfig removed = stored && *stored ? **stored : model::LdapBaseConfig{};
  removeSettings(ctx, keep_environment);
  postManage(ctx, removed.LdapImpl, "removed");
  notifyIdpUpdated(ctx);
  return std::optional<model::LdapBaseConfig>(std::move(removed));
}

// Goes on after a failed deletion, so one stuck key does not keep the others, the caches, the
// units or the import rules from being cleared.
void directoryService::removeSettings(const Context& ctx, bool keep_environment) {
  for (std::string_view key : kRemovedKeys) {
    if (keep_environment && key == cfgs::kVqsEnable.Text()) continue;
    if (auto s = configs_->DeleteConfig(key); !s) {
      l_->Warnf("delete {} failed {}", key, s.error().Text());
    }
  }
  ClearCachedConfigBase();
  ClearCachedAttrMapping();
  closeConns();
  (void)adOuDao_->DeleteAll(ctx);
  (void)importRuleDao_->DeleteAll(ctx);
  // The environment flag may have been deleted above, so its cached value must not outlive it.
  envManager_->InvalidateCache();
}

// Removes settings without looking at the registered or activated flag. It therefore also clears
// what InitLdapByType stored, which LdapRemove would leave because no directory is registered.
Status directoryService::DraftRemoveLdap(const Context& ctx) {
  l_->Infof("DraftRemoveLdap");
  auto lock = LockRegister(registerMutex_, ctx);
  if (!lock) return Fail(lock.error());
  removeSettings(ctx, /*keep_environment=*/false);
  notifyIdpUpdated(ctx);
  return Ok();
}

// Logs one management event with two targets, the directory and then the action, under the user of
// the request.
void directoryService::postManage(const Context& ctx, std::string_view kind, std::string action) {
  systemLog_->ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventManage))
      .ActorUserByID(metadata::GetUserID(ctx))
      .Target(NamedEntity("ldap", DisplayName(kind)))
      .Target(NamedEntity("action", std::move(action)))
      .EventSuccess()
      .Post();
}

void directoryService::notifyIdpUpdated(const Context& ctx) {
  (void)strategyManager_->Strategy().SystemIdpUpdated(ctx);
}

// Runs on a background context, so the end of a request cannot cancel it, and hands a failure back
// to its caller, unlike notifyIdpUpdated.
Status directoryService::handleDirectorySetuped(gateway::ServiceStrategyManager& manager) {
  return manager.Strategy().SystemIdpSetuped(Context::Background());
}

}  // namespace tavix::directory
