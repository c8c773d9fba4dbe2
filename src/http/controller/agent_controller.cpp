/*
 * Serves the directory's HTTP operations by translating between API bodies and the records of the
 * services behind it. A handler takes a context from the request, turns the body into model
 * records, calls a service and wraps the result in a response. Failures leave in two ways: some
 * expected ones are returned as a Refusal with a code, the others are raised by CheckError or
 * Raise, so the lines after those calls run only on success and dereference results without a
 * test. The listing and search handlers first read the stored settings through ReadSettings.
 */
#include "http/controller/agent_controller.h"

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/directory/conversions.h"
#include "frame/helper/checks.h"
#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "http/controller/secret_view.h"
#include "lib/errors/errs.h"
#include "lib/strings/ascii.h"

namespace tavix::controller {
namespace {

using helper::CheckError;
namespace ldap = api::ldap;
namespace ad = api::ad;

constexpr std::string_view kParamsInvalid = "CODE_DIRECTORY_PARAMS_INVALID";
constexpr std::string_view kNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";
// Only a caller who may change the connection settings may read the secrets.
constexpr std::string_view kEditConfigScope = "edit:directory:ldap-config";

[[noreturn]] void Raise(std::string_view code, std::string text) {
  helper::PanicCheckError(std::optional<Error>(errs::NewErrorByMsg(code, text).AsError()), code);
  std::abort();  // PanicCheckError raises for an error
}

// The directory parameters of a set-up or update body.
model::RegistrationParams ToRegistrationParams(const models::LdapSetupReq& body) {
  model::RegistrationParams p;
  p.Host = body.Host;
  p.Port = body.Port;
  p.BindDn = body.BindDn;
  p.BindPassword = body.BindPassword;
  p.RootDn = body.RootDn;
  p.Type = body.Type.value;
  p.LdapImpl = body.LdapImpl.value;
  p.GoogleDomains = body.GoogleDomains;
  p.UseSSL = body.Ssl;
  p.Certificate = model::ClientCert{body.Crt, body.Key, body.CrtName, body.KeyName};
  // Set for each kind of directory, so UpdateLdapBase finds it present even for a body without a
  // client secret. The values are positional and must follow the order of the struct's fields.
  p.EntraID = model::EntraIDConfig{body.ClientID, body.ClientSecret, body.Domain};
  // Asked of the record after the body's value is in place, because the answer overwrites that
  // value; asked earlier, it would not see what the client sent.
  p.LdapImpl = p.GetDefaultImplIfNull();
  return p;
}

// An absent list and an empty one give the same empty vector, so the services that receive it
// cannot tell them apart.
std::vector<std::string> Ids(const models::List<std::string>& ids) {
  return ids ? *ids : std::vector<std::string>{};
}

bool Contains(const models::List<std::string>& ids, const std::string& id) {
  if (!ids) return false;
  for (const auto& i : *ids) {
    if (i == id) return true;
  }
  return false;
}

// Only the word true counts, in any mix of case: "TRUE" asks for a refresh, while "1", an empty
// text and an absent parameter do not.
bool RefreshAsked(const std::optional<std::string>& refresh) {
  if (!refresh) return false;
  return strings::AsciiLower(*refresh) == "true";
}

// The API form of a directory user: "name" is the first name, a blank and
// the user name.
models::LdapUser ToApiUser(const model::LdapUser& user) {
  models::LdapUser out;
  out.Mail = user.Email;
  out.DN = user.DN;
  out.UniqueIdentifier = user.UniqueIdentifier;
  out.GivenName = user.FirstName;
  out.SN = user.LastName;
  // First name "Ann" and user name "alee" give "Ann alee"; an empty first name gives " alee", with
  // the blank in front.
  out.Name = user.FirstName + " " + user.Username;
  return out;
}

// The integration form as the directory service's update record.
model::UpdateLdapIntegrationConfig ToUpdateForm(const models::LdapIntegrationConfig& form) {
  // Saving and checking the integration settings both go through this copy, so a form field
  // without a line here does not reach TransferIntegrationConfig.
  model::UpdateLdapIntegrationConfig u;
  u.AccountDisableAttribute = form.AccountDisableAttribute;
  u.AccountDisableValue = form.AccountDisableValue;
  u.DnAttribute = form.DnAttribute;
  u.GroupObjectClass = form.GroupObjectClass;
  u.GroupObjectFilter = form.GroupObjectFilter;
  u.GroupSearchBase = form.GroupSearchBase;
  u.LdapImpl = form.LdapImpl.value;
  u.MemberAttribute = form.MemberAttribute;
  u.UniqueIdentifierAttribute = form.UniqueIdentifierAttribute;
  u.UserObjectClass = form.UserObjectClass;
  u.UserObjectFilter = form.UserObjectFilter;
  u.UserSearchBase = form.UserSearchBase;
  u.TestEmail = form.TestEmail;
  return u;
}

models::ListOuRes ToListOuRes(const std::vector<model::AdOu>& ous,
                              const model::LdapBaseConfig& base,
                              const model::LdapIntegrationConfig& mapping) {
  models::ListOuRes res;
  res.IsAll = mapping.ConnectAllOus;
  auto items =
      model::ToAdOuItems(ous, Ids(mapping.ConnectOuIds), base.LdapImpl == define::kLdapImplEntraID);
  // The list is created even when there are no units, so the answer has an empty list and not
  // none.
  res.Ous.emplace(items.begin(), items.end());
  return res;
}

// A directory search's query: the text, the page and the directory's kind.
template <typename Query, typename Params>
Query SearchQuery(const Params& p, const model::LdapBaseConfig& base) {
  // Works for the unit, group and user searches because their query types share these four names,
  // and their parameter types share the three read here. What differs, such as the connected ids,
  // is added by the caller.
  Query query;
  query.Query = p.Query;
  query.Num = p.PageNum;
  query.Size = p.PageSize;
  query.Impl = base.LdapImpl;
  return query;
}

// Connected tells whether the stored selection names this very group; a group that merely lies
// inside a selected one is not marked.
models::LdapGroupInfo ToGroupInfo(const model::ThirdPartGroup& g,
                                  const models::List<std::string>& connected) {
  models::LdapGroupInfo info;
  info.ID = g.ID;
  info.Name = g.Name;
  info.Dn = g.Dn;
  info.FullName = g.FullName;
  info.UpID = g.UpID;
  info.UpIds = g.UpIds;
  info.Connected = Contains(connected, g.ID);
  return info;
}

models::LdapUserInfo ToUserInfo(const model::LdapUser& u,
                                const models::List<std::string>& connected) {
  models::LdapUserInfo info;
  info.ID = u.UniqueIdentifier;
  info.UniqueIdentifier = u.UniqueIdentifier;
  info.Name = u.Username;
  info.Email = u.Email;
  info.Dn = u.DN;
  info.FirstName = u.FirstName;
  info.LastName = u.LastName;
  // A user without an identifier is never connected, not even if the stored list holds an empty
  // id.
  info.Connected = !u.UniqueIdentifier.empty() && Contains(connected, u.UniqueIdentifier);
  return info;
}

}  // namespace

// The failure guard and the proxy list go to login_guard_ alone; DelegateAuthorize is the handler
// that asks it.
AgentController::AgentController(
    std::shared_ptr<directory::DirectoryService> directory_service,
    std::shared_ptr<directory::DirectoryImportService> directory_import_service,
    std::shared_ptr<importer::ImportService> import_user_service,
    std::shared_ptr<directory::EntraService> entra_service,
    std::shared_ptr<cfgs::LocalConfigs> local_configs,
    std::shared_ptr<guard::IPFailureGuard> delegated_login,
    std::vector<std::string> trusted_proxies)
    : directory_service_(std::move(directory_service)),
      directory_import_service_(std::move(directory_import_service)),
      import_user_service_(std::move(import_user_service)),
      entra_service_(std::move(entra_service)),
      local_configs_(std::move(local_configs)),
      login_guard_(std::move(delegated_login), std::move(trusted_proxies)) {}

api::ResponderPtr AgentController::SetupLdap(ldap::LdapSetupParams p) {
  // Opened before anything can fail, so that both failing paths below find a record to fill.
  ActionRecordGuard record("setup", "setup_ldap");
  record->FromVqs = FromVqs(p.XFromService);
  Context ctx = RequestContext(p.HTTPRequest);
  auto params = ToRegistrationParams(p.LdapSetupReq.value_or(models::LdapSetupReq{}));
  if (auto st = params.Validate(); !st) {
    // A refusal is returned and so never passes CheckErrorWithRecord; its code and text have to be
    // put into the record by hand.
    record->ErrCode = std::string(kParamsInvalid);
    record->ErrString = st.error().Text();
    return Refusal<ldap::LdapSetupOK>(kParamsInvalid, st.error().Text());
  }
  helper::CheckErrorWithRecord(ctx, record.record(),
                               directory_service_->LdapSetup(ctx, std::move(params)));
  return Envelope<ldap::LdapSetupOK>();
}

api::ResponderPtr AgentController::UpdateLdapBase(ldap::UpdateLdapBaseConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto params = ToRegistrationParams(p.LdapSetupReq.value_or(models::LdapSetupReq{}));
  // A client echoing the masked answer keeps the stored secrets: the
  // directory service keeps the stored password for an empty one, and the
  // stored client secret is put back here.
  if (params.BindPassword == kSecretMask) params.BindPassword.clear();
  if (params.EntraID && params.EntraID->ClientSecret == kSecretMask) {
    auto stored = directory_service_->GetLdapBaseConfig(ctx);
    // If the stored settings cannot be read the secret becomes empty, so the mask itself is never
    // passed on as a secret.
    params.EntraID->ClientSecret = stored ? stored->ClientSecret : "";
  }
  // Comes after the masks are replaced, so that it judges the values the directory service will
  // get.
  if (auto st = params.Validate(); !st) {
    return Refusal<ldap::LdapSetupOK>(kParamsInvalid, st.error().Text());
  }
  return Checked<ldap::LdapSetupOK>(ctx,
                                    directory_service_->LdapBaseUpdate(ctx, std::move(params)));
}

// Returns only when both reads succeeded. Callers take the directory's kind from the base settings
// and the selected ids from the mapping.
std::pair<model::LdapBaseConfig, model::LdapIntegrationConfig> AgentController::ReadSettings(
    const Context& ctx) {
  auto base = directory_service_->GetLdapBaseConfig(ctx);
  CheckError(ctx, base);
  auto mapping = directory_service_->GetLdapIntegrationConfig(ctx);
  CheckError(ctx, mapping);
  return {std::move(*base), std::move(*mapping)};
}

// Shared by the two removal operations, which differ only in the flag passed to the directory
// service. The removed base settings come back from that call and steer the clean-up: their kind
// gives the source whose import data is cleared, so the directory has to be removed first.
void AgentController::Remove(const Context& ctx, bool by_system) {
  auto removed = directory_service_->LdapRemove(ctx, by_system);
  CheckError(ctx, removed);
  // Without removed settings nothing tells whose import data to clear, so the clean-up is skipped.
  if (!removed->has_value()) return;
  const model::LdapBaseConfig& base = **removed;
  // Entra ID shares the AD import source, so both kinds clear that one; each other kind clears the
  // LDAP source.
  bool ad_like = base.LdapImpl == define::kLdapImplAd || base.LdapImpl == define::kLdapImplEntraID;
  auto source = ad_like ? define::ImportUserSource::kAd : define::ImportUserSource::kLdap;
  if (base.LdapImpl == define::kLdapImplEntraID) entra_service_->Clear();
  CheckError(ctx, import_user_service_->ClearImportData(ctx, source, base));
}

api::ResponderPtr AgentController::RemoveLdap(ldap::RemoveLdapParams p) {
  Remove(RequestContext(p.HTTPRequest), false);
  return Envelope<ldap::RemoveLdapOK>();
}

api::ResponderPtr AgentController::SystemRemoveLdap(api::system::DeactivateBySystemParams p) {
  Remove(RequestContext(p.HTTPRequest), true);
  return Envelope<api::system::DeactivateBySystemOK>();
}

api::ResponderPtr AgentController::GetLdapBaseConfig(ldap::GetLdapBaseConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto base = directory_service_->GetLdapBaseConfig(ctx);
  // A directory that is not set up is a normal state for this read and is answered with the code
  // and no text. The test has to come before CheckError, which would raise it like any other
  // failure.
  if (!base && errs::IsCode(base.error(), kNotRegistered)) {
    return Refusal<ldap::GetLdapBaseConfigOK>(kNotRegistered, "");
  }
  CheckError(ctx, base);
  auto resp = model::ToLdapBaseConfigResp(*base);
  if (resp) {
    // Both the wish and the scope are needed; the scope is looked at only when the caller asked to
    // unmask.
    bool unmask = p.Unmask.value_or(false) && MayReveal(ctx, kEditConfigScope);
    resp->BindPassword = unmask ? base->BindPassword : MaskSecret(base->BindPassword);
    resp->ClientSecret = unmask ? base->ClientSecret : MaskSecret(base->ClientSecret);
  }
  return WithData<ldap::GetLdapBaseConfigOK>(std::move(resp));
}

api::ResponderPtr AgentController::GetLdapAttributeMappingConfig(
    ldap::GetLdapAttributeMappingConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto items = directory_service_->GetLdapAttrMapping(ctx);
  CheckError(ctx, items);
  models::LdapAttributeMappingConfig config;
  auto& attributes = config.Attributes.emplace();
  for (const auto& item : *items) {
    models::LdapAttributeSchema a;
    a.ObjectType = item.ObjectType;
    a.Title = item.Title;
    a.AttributeName = item.AttributeName;
    a.Type = item.Type;
    a.Required = item.Required;
    a.Support = item.Support;
    attributes.push_back(std::move(a));
  }
  return WithData<ldap::GetLdapAttributeMappingConfigOK>(std::move(config));
}

api::ResponderPtr AgentController::UpdateLdapAttributeMappingConfig(
    ldap::UpdateLdapAttributeMappingConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  std::vector<model::AttributeSchema> items;
  if (const auto& attributes = p.UpdateLdapAttributeMappingConfigReq.Attributes) {
    for (const auto& item : *attributes) {
      if (!item) continue;
      // Only the title and the attribute name are taken from the client; the type, the required
      // flag and the other fields that the read operation shows stay at their defaults here.
      model::AttributeSchema a;
      a.Title = item->Title;
      a.AttributeName = item->AttributeName;
      items.push_back(std::move(a));
    }
  }
  return Checked<ldap::UpdateLdapAttributeMappingConfigOK>(
      ctx, directory_service_->UpdateLdapAttrMapping(ctx, items));
}

api::ResponderPtr AgentController::GetLdapIntegrationConfig(
    ldap::GetLdapIntegrationConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto mapping = directory_service_->GetLdapIntegrationConfig(ctx);
  CheckError(ctx, mapping);
  return WithData<ldap::GetLdapIntegrationConfigOK>(model::ToLdapIntegrationConfig(*mapping));
}

api::ResponderPtr AgentController::UpdateLdapIntegrationConfig(
    ldap::UpdateLdapIntegrationConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto form = p.UpdateLdapIntegrationConfigReq.value_or(models::LdapIntegrationConfig{});
  // Checked before the transfer, so a form that breaks the rules never reaches the directory
  // service. What is saved in the end is the mapping the transfer gives, not the form.
  CheckError(ctx, model::ValidateUpdateAttrMappingAttributes(form));
  auto mapping = directory_service_->TransferIntegrationConfig(ctx, ToUpdateForm(form));
  CheckError(ctx, mapping);
  return Checked<ldap::UpdateLdapAttributeMappingConfigOK>(
      ctx, directory_service_->UpdateLdapIntegrationConfig(ctx, std::move(*mapping)));
}

api::ResponderPtr AgentController::CheckLdapIntegrationConfig(
    ldap::CheckLdapIntegrationConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto form = p.CheckLdapIntegrationConfigReq.value_or(models::LdapIntegrationConfig{});
  CheckError(ctx, model::ValidateUpdateAttrMappingAttributes(form));
  // The check searches with this address, so a malformed one is refused before the directory
  // service is called; the save handler has no such step.
  if (!helper::CheckEmail(form.TestEmail)) {
    return Refusal<ldap::CheckLdapAttributeMappingConfigOK>("CODE_DIRECTORY_EMAIL_INVALID", "");
  }
  auto candidate = directory_service_->TransferIntegrationConfig(ctx, ToUpdateForm(form));
  CheckError(ctx, candidate);
  model::CheckIntegrationConfig input;
  input.UserFilter = form.UserObjectFilter;
  input.Mail = form.TestEmail;
  input.UniqueIdentifier = form.UniqueIdentifierAttribute;
  input.Member = form.MemberAttribute;
  // Taken from the transferred mapping, unlike the four values above, which are used as the client
  // sent them.
  input.GroupObjectClass = candidate->GroupObjectClass;
  auto checked = directory_service_->CheckIntegrationConfig(ctx, std::move(input));
  CheckError(ctx, checked);
  models::CheckLdapAttributeMappingConfigResp resp;
  // Not finding the test user is an answer, not a failure: Result keeps its default and Msg
  // carries the explanation. CheckError above raises only when the check itself could not be made.
  if (checked->User) {
    resp.Result = true;
    resp.User = *checked->User;
  } else {
    resp.Msg = checked->Message;
  }
  return WithData<ldap::CheckLdapAttributeMappingConfigOK>(std::move(resp));
}

api::ResponderPtr AgentController::ListLdapImportRules(ldap::ListLdapImportRulesParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto rules = directory_import_service_->ListImportRules(ctx);
  CheckError(ctx, rules);
  return WithData<ldap::ListLdapImportRulesOK>(rules->ToVoResponse());
}

api::ResponderPtr AgentController::SaveLdapImportRules(ldap::SaveLdapImportRulesParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  std::vector<model::ImportRule> rules;
  std::set<std::string> seen;
  const auto& items = p.LdapImportRuleReq;
  // A missing list gives an empty temporary, which the loop keeps alive; SaveImportRules is then
  // called with no rules.
  for (const auto& item : items ? *items : std::vector<models::Ref<models::LdapImportRule>>{}) {
    if (!item) continue;
    // The pair of group ids identifies a rule and the first one wins: of (g1, q1), (g1, q2) and a
    // second (g1, q1), two rules are saved, and the names and the id of the last are ignored.
    if (!seen.insert(item->ThirdPartGroupID + "-" + item->QrvGroupID).second) continue;
    model::ImportRule rule;
    rule.UniqueID = item->UniqueID;
    rule.Type = item->Type;
    rule.ThirdPartGroupID = item->ThirdPartGroupID;
    rule.ThirdPartGroupName = item->ThirdPartGroupName;
    rule.QRVGroupID = item->QrvGroupID;
    rule.QRVGroupName = item->QrvGroupName;
    rules.push_back(std::move(rule));
  }
  return Checked<ldap::SaveLdapImportRulesOK>(
      ctx, directory_import_service_->SaveImportRules(ctx, rules));
}

api::ResponderPtr AgentController::ImportNow(ldap::LdapImportNowParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  model::ImportDataSourceQuery query;
  query.Source = define::ImportUserSource::kAd;
  query.ImportType = "full_import";
  auto users = directory_import_service_->Fetch(ctx, query);
  CheckError(ctx, users);
  std::printf("imported users: %zu", users->size());
  // The text has no line end, so a buffered stdout could hold it back without the flush.
  std::fflush(stdout);
  return Envelope<ldap::LdapImportNowOK>();
}

api::ResponderPtr AgentController::ListAdOus(ad::ListAdOuParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto [base, mapping] = ReadSettings(ctx);
  auto ous = directory_import_service_->ListAdOus(
      ctx, RefreshAsked(p.Refresh), define::LdapImplType(base.LdapImpl), Ids(mapping.ConnectOuIds));
  CheckError(ctx, ous);
  return WithData<ad::ListAdOuOK>(ToListOuRes(*ous, base, mapping));
}

api::ResponderPtr AgentController::ListAdOusByPage(ad::SearchAdOuParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto [base, mapping] = ReadSettings(ctx);
  auto query = SearchQuery<model::ListAdOusParams>(p, base);
  query.Refresh = RefreshAsked(p.Refresh);
  // Kept in the query and used again below, so that the search and the conversion of its items
  // work with one selection.
  query.ConnectOuIds = Ids(mapping.ConnectOuIds);
  auto page = directory_import_service_->ListAdOusByPage(ctx, query);
  CheckError(ctx, page);
  auto items = model::ToAdOuItems(page->items, query.ConnectOuIds,
                                  base.LdapImpl == define::kLdapImplEntraID);
  return Page<ad::SearchAdOuOK>(page->page,
                                std::vector<models::Ref<models::AdOu>>(items.begin(), items.end()));
}

api::ResponderPtr AgentController::ListAdConnectOu(ad::ListAdConnectOuParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto [base, mapping] = ReadSettings(ctx);
  // Unlike the two listings above, this one asks the directory service and hands it the stored
  // selection: the all-units flag and the ids.
  auto ous =
      directory_service_->ListAdConnectOus(ctx, mapping.ConnectAllOus, Ids(mapping.ConnectOuIds));
  CheckError(ctx, ous);
  return WithData<ad::ListAdConnectOuOK>(ToListOuRes(*ous, base, mapping));
}

api::ResponderPtr AgentController::SaveAdConnectOu(ad::SaveAdConnectOuParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // A missing body is refused; read as an empty one, it would ask for a selection of no units.
  if (!p.SaveAdConnectOuBody) Raise(kParamsInvalid, "the selection of units is required");
  const auto& body = *p.SaveAdConnectOuBody;
  return Checked<ad::SaveAdConnectOuOK>(
      ctx, directory_service_->UpdateAdConnectOus(ctx, body.IsAll, Ids(body.Ids)));
}

api::ResponderPtr AgentController::AdminSearchLdapGroup(ldap::AdminSearchLdapGroupParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto [base, mapping] = ReadSettings(ctx);
  auto query = SearchQuery<model::ListAdGroupsParams>(p, base);
  query.ConnectGroupIds = Ids(mapping.ConnectGroupIds);
  // The converter holds this by reference, so `mapping` has to live until PageOf has returned.
  const models::List<std::string>& connected = mapping.ConnectGroupIds;
  return PageOf<ldap::AdminSearchLdapGroupOK>(
      ctx, directory_import_service_->ListAdGroupsByPage(ctx, query),
      [&](const model::ThirdPartGroup& g) { return ToGroupInfo(g, connected); });
}

api::ResponderPtr AgentController::AdminSearchLdapUser(ldap::AdminSearchLdapUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto [base, mapping] = ReadSettings(ctx);
  auto query = SearchQuery<model::ListAdUsersParams>(p, base);
  // The selected ids are used twice, as in the group search: here in the query, and below in the
  // converter that sets Connected.
  query.ConnectUserIds = Ids(mapping.ConnectUserIds);
  const models::List<std::string>& connected = mapping.ConnectUserIds;
  return PageOf<ldap::AdminSearchLdapUserOK>(
      ctx, directory_import_service_->ListAdUsersByPage(ctx, query),
      [&](const model::LdapUser& u) { return ToUserInfo(u, connected); });
}

api::ResponderPtr AgentController::SaveLdapImportScope(ldap::SaveLdapImportScopeParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto body = p.SaveLdapImportScopeBody.value_or(models::SaveLdapImportScopeBody{});
  return Checked<ldap::SaveLdapImportScopeOK>(
      ctx, directory_service_->UpdateAdImportScope(ctx, body.IsAll, Ids(body.OuIds),
                                                   Ids(body.GroupIds), Ids(body.UserIds)));
}

api::ResponderPtr AgentController::GetLdapImportScope(ldap::GetLdapImportScopeParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto scope = directory_service_->GetAdImportScope(ctx);
  CheckError(ctx, scope);
  models::ImportScopeResp resp;
  resp.IsAll = scope->IsAll;
  resp.OuIds = scope->OuIds;
  resp.GroupIds = scope->GroupIds;
  resp.UserIds = scope->UserIds;
  return WithData<ldap::GetLdapImportScopeOK>(std::move(resp));
}

api::ResponderPtr AgentController::UpdateLdapStatus(ldap::UpdateLdapStatusParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // The action is handed on as it was sent; this handler does not test its value.
  return Checked<ldap::UpdateLdapStatusOK>(ctx,
                                           directory_service_->LdapUpdateStatus(ctx, p.Action));
}

// Checks a user's password against the directory. The conditions are tested in order: the address
// is not blocked, a directory is set up and active, delegated login is switched on, and a password
// was sent. Only then is the directory asked with the password.
api::ResponderPtr AgentController::DelegateAuthorize(ldap::LdapDelegateParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // A blocked address learns nothing: no directory call is made for it.
  const std::string address = login_guard_.Address(p.HTTPRequest);
  if (auto blocked = login_guard_.Blocked(address)) {
    return Refusal<ldap::LdapDelegateOK>(kCodeInvalidCredentials, std::move(*blocked));
  }
  CheckError(ctx, directory_service_->GetLdapBaseConfig(ctx));
  CheckError(ctx, directory_service_->CheckActivated());
  auto settings = import_user_service_->GetLastProvisionSettings(ctx);
  CheckError(ctx, settings);
  if (settings->DelegateAuth == 0) {
    // The error has no text, so the code alone tells the client why.
    helper::PanicCheckError(std::optional<Error>(Error::New("")),
                            "CODE_DIRECTORY_U_DELEGATE_AUTH_DISABLED");
  }
  auto body = p.LdapDelegateReq.value_or(models::LdapDelegateReq{});
  // An empty password would be an anonymous bind, which proves nothing.
  if (body.Password.empty()) Raise(kCodeInvalidCredentials, "invalid ldap credentials");
  auto user = directory_service_->DelegateAuth(ctx, body.Username, body.Password, true);
  // Has to come before CheckError, which raises the error and would skip the note. Failures of the
  // steps before this call, such as an empty password, are not noted.
  if (!user) login_guard_.Note(address, user.error());
  CheckError(ctx, user);
  return WithData<ldap::LdapDelegateOK>(ToApiUser(*user));
}

// Finds a user by address through the same service call as the login, but with an empty password
// and the last flag false, so a success says nothing about a password. It needs a directory that
// is set up and active, but not the delegated-login setting.
api::ResponderPtr AgentController::SearchLdapUser(ldap::SearchLdapUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  if (!p.Email || p.Email->empty()) Raise(kParamsInvalid, "email is required");
  CheckError(ctx, directory_service_->GetLdapBaseConfig(ctx));
  CheckError(ctx, directory_service_->CheckActivated());
  auto user = directory_service_->DelegateAuth(ctx, *p.Email, "", false);
  CheckError(ctx, user);
  return WithData<ldap::LdapDelegateOK>(ToApiUser(*user));
}

}  // namespace tavix::controller
