// The OAuth grant of a cloud directory (Google Workspace or Entra ID through
// Microsoft Graph) and the service as the data source of its users and of
// the cloud directories' own staged rows (source 9).
//
// The grant is stored under "cloud-directory.config.base" with its tokens;
// nothing that leaves this file (answers, log lines) carries them.
#include <chrono>

#include "frame/cfgs/local_configs_json.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/strings/upper_case.h"
#include "lib/utils/random.h"

namespace tavix::importer {
namespace {

using Source = define::ImportUserSource;
using Grant = model::CloudDirectoryBaseConfig;

constexpr std::string_view kCodeNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";
constexpr std::string_view kCodeOauthTokenInvalid = "CODE_DIRECTORY_OAUTH_TOKEN_INVALID";

// These are the values of a grant's Status. The cloud identity API numbers its answers
// differently: 2 means authorised in both, but 3 is a failure in a grant and undecided in an
// answer, so a status must not be copied from one to the other.
constexpr int64_t kStatusAuthorising = 1;
constexpr int64_t kStatusAuthorised = 2;
constexpr int64_t kStatusFailed = 3;
// The cloud identity API's answer for a grant not decided yet.
constexpr int64_t kAnswerUndecided = 3;

// Stands both for an empty store and for a grant that holds no usable token for the source asked
// about.
Error NotRegistered() { return errs::NewErrorByMsg(kCodeNotRegistered, "not registered"); }

// "CODE_DIRECTORY_ERROR" around the error, with its text as the reason.
Error DirectoryError(const Error& cause) {
  errs::Error coded = errs::NewError(errs::kCodeError, cause);
  coded.SetErrorReason(cause.Text());
  return coded;
}

// The cloud identity API's answer as it may be logged: without its tokens.
std::string LogForm(rest::DirectoryOauthFetchResp answer) {
  // The answer is taken by value, so only the copy loses its tokens. RefreshGrant relies on this:
  // it logs the answer first and reads the certificate from it afterwards.
  answer.token.reset();
  return models::EncodeJSON(answer).value_or("");
}

// An answer without a token gives an empty certificate, which GrantToken later treats as not
// registered. expires_in is passed on unchanged, and LoadGrant compares it with the clock in Unix
// seconds, so it is handled as a moment and not as a duration.
model::OauthCertificate CertificateOf(const rest::DirectoryOauthFetchResp& answer) {
  if (!answer.token) return {};
  return {answer.token->access_token, answer.token->refresh_token, answer.token->expires_in};
}

Grant WithoutCertificate(Grant grant) {
  grant.Certificate = {};
  return grant;
}

std::string Key(Source source) { return std::string(define::GetSourceKey(source)); }

// The source whose key is the upper-cased text; -1 when none is.
Source SourceOfKey(std::string_view key) {
  // Upper-casing makes the look-up ignore the case of the stored key. The -1 matches no case in
  // RefreshGrant's switch, so an unknown key falls to its default.
  std::string upper = strings::ToUpperSimple(key);
  for (const auto& entry : define::ImportUserSources()) {
    if (entry.key == upper) return entry.source;
  }
  return static_cast<Source>(-1);
}

int64_t UnixSeconds(clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Empty text, text that does not parse and JSON other than an object all read as no attributes, so
// one bad row does not fail a whole page.
std::optional<models::Any::Object> AttributesOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parsed = models::Any::Parse(text, models::NumberMode::kExact);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  return parsed->AsObject();
}

dao::ImportUserQuery StagedQuery(const model::ImportDataSourceQuery& q) {
  dao::ImportUserQuery staged;
  staged.Source = kCloudStagedSource;
  staged.IncludeIDs = q.IncludeIDs.value_or(std::vector<std::string>{});
  staged.ExcludeIDs = q.ExcludeIDs.value_or(std::vector<std::string>{});
  return staged;
}

}  // namespace

// Starts an authorisation. The fresh state goes to the cloud identity API and into the stored
// grant, where LoadGrant later uses it to ask for the outcome. Storing it replaces any earlier
// grant together with its tokens.
Result<std::string> importService::OpenImportAuthorize(define::ImportUserSource source) {
  std::string state = utils::NewUUID();
  if (state.empty()) return Fail(DirectoryError(Error::New("the random source failed")));
  auto url = cloud_api_->GetImportAuthorize(Key(source), state);
  // Returning here leaves the store untouched, so an earlier grant survives a failed request for
  // the address.
  if (!url) {
    d_.logger->Warnf("get url err: {}", url.error());
    return Fail(errs::NewError(errs::kCodeError, url.error()));
  }
  Grant grant;
  grant.OauthImpl = Key(source);
  grant.CreatedAt = UnixSeconds(d_.clock->Now());
  grant.Status = kStatusAuthorising;
  grant.State = std::move(state);
  {
    // The lock is taken only now, so the request above does not hold up other users of the grant.
    std::lock_guard lock(grant_mu_);
    // The address is answered all the same; the next read then finds no grant.
    if (auto s = StoreGrant(grant); !s) d_.logger->Warnf("save oauth config err: {}", s.error());
  }
  d_.logger->Debugf("get url {}, err: <nil>", *url);
  return url;
}

// Reading the grant also moves it forward: while it is authorising, each call asks the cloud
// identity API once for the outcome. The certificate is stripped from the returned copy only; the
// stored one keeps it.
Result<model::CloudDirectoryBaseConfig> importService::GetOauthImportBaseConfig(
    const Context& ctx) {
  std::lock_guard lock(grant_mu_);
  auto grant = LoadGrant(ctx, true);
  if (!grant) return Fail(grant.error());
  return WithoutCertificate(std::move(*grant));
}

// Gives the stored grant, first brought up to date: a pending authorisation is followed up only
// with `advance`, an expired token is refreshed either way. The caller must hold grant_mu_, since
// loading, deciding and storing have to be one step; two runs side by side could overwrite each
// other's result.
Result<model::CloudDirectoryBaseConfig> importService::LoadGrant(const Context& ctx, bool advance) {
  Grant grant;
  auto found = cfgs::GetJson(*d_.cfg, cfgs::kCloudDirectoryConfigBase, grant);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(NotRegistered());
  auto last = d_.cfg->GetInt64(cfgs::kCloudDirectoryLastImportedAt);
  // The time has a setting of its own because StoreGrant writes 0 into the grant; when that
  // setting is unset or unreadable, the value loaded with the grant stays.
  if (last && *last) grant.LastImportedAt = **last;

  if (advance && grant.Status == kStatusAuthorising) {
    auto answer = cloud_api_->FetchImportAuthorize(grant.State);
    if (!answer) {
      d_.logger->Warnf("loopFetchTokenState: {}", answer.error());
      return Fail(DirectoryError(answer.error()));
    }
    // There are three outcomes: 2 completes the grant, 3 changes nothing, and any other status
    // marks it failed. After a 3 the code falls through to the expiry test, which a new grant does
    // not enter because IsAuth is still false.
    if (answer->status == kStatusAuthorised) {
      auto done = fetchOauth(ctx, SourceOfKey(grant.OauthImpl), *answer);
      // Nothing has been stored at this point, so the grant stays authorising and the next read
      // tries again.
      if (!done) {
        d_.logger->Warnf("loopFetchTokenState: {}", done.error());
        return Fail(DirectoryError(done.error()));
      }
      if (auto s = StoreGrant(*done); !s) return Fail(s.error());
      d_.logger->Infof("loopFetchTokenState success");
      return done;
    }
    if (answer->status != kAnswerUndecided) {
      d_.logger->Warnf("refreshTokenState: {}", LogForm(*answer));
      grant.FailedMsg = answer->msg;
      // A failed grant is not asked about again, since the branch above needs the authorising
      // status; a new OpenImportAuthorize is what starts over.
      grant.Status = kStatusFailed;
      if (auto s = StoreGrant(grant); !s) return Fail(s.error());
      return grant;
    }
  }

  // An ExpireIn of 0 or less means no known expiry and switches the refresh off. With ExpireIn
  // 1700000000, the first call at or after that second refreshes.
  if (grant.IsAuth && grant.Certificate.ExpireIn > 0 &&
      UnixSeconds(d_.clock->Now()) >= grant.Certificate.ExpireIn) {
    if (auto s = RefreshGrant(grant); !s) return Fail(s.error());
  }
  return grant;
}

// Renews the certificate in place, so LoadGrant returns what was just stored. A refusal by the
// cloud identity API is recorded in the grant and not returned as an error: Ok means that the
// grant was stored, not that its token is new.
Status importService::RefreshGrant(model::CloudDirectoryBaseConfig& grant) {
  if (grant.Certificate.RefreshToken.empty()) {
    // Without a refresh token there is nothing to ask with, and this code of its own tells the
    // caller that only a new authorisation helps.
    return Fail(errs::NewErrorByMsg(kCodeOauthTokenInvalid, "token invalid need re-auth"));
  }
  auto answer = cloud_api_->RefreshImportAuthorize(grant.OauthImpl, grant.Certificate.RefreshToken);
  if (!answer) {
    d_.logger->Warnf("refreshTokenState: {}", answer.error());
    return Fail(errs::NewError(errs::kCodeError, answer.error()));
  }
  if (answer->status != kStatusAuthorised) {
    d_.logger->Warnf("refreshTokenState: {}", LogForm(*answer));
    grant.FailedMsg = answer->msg;
    grant.Status = kStatusFailed;
    return StoreGrant(grant);
  }
  // The level is tested first so that the answer is not encoded when debug logging is off.
  if (d_.logger->Enabled(log::Level::kDebug)) {
    d_.logger->Debugf("refreshTokenState: {}", LogForm(*answer));
  }
  // The whole certificate is replaced, refresh token included, so the next refresh runs on the
  // token from this answer. It is stored before the clients are touched, because they can be
  // rebuilt from the stored token.
  grant.Certificate = CertificateOf(*answer);
  if (auto s = StoreGrant(grant); !s) return Fail(s.error());
  d_.logger->Infof("refreshTokenState success");
  // The next fetch must not go out on the old token.
  const std::string& token = grant.Certificate.AccessToken;
  // A client that cannot be built is passed over here. The registry then still holds the one on
  // the old token, FindOnToken does not return it for the new token, and getGsuiteClient or
  // getO365Client builds again and reports the error.
  switch (SourceOfKey(grant.OauthImpl)) {
    case Source::kGsuite:
      if (auto c = cloud::NewGsuiteClient(token, d_.cloud_clients)) {
        gsuite_clients_.Put(Key(Source::kGsuite), token, std::move(*c));
      }
      break;
    case Source::kEntraID:
      if (auto c = cloud::NewMicrosoftClient(token, d_.cloud_clients)) {
        microsoft_clients_.Put(Key(Source::kEntraID), token, std::move(*c));
      }
      break;
    default:
      break;
  }
  return Ok();
}

// Turns an authorised answer into a complete grant by asking the directory itself for the
// organisation and the person. It only returns the grant; LoadGrant stores it.
Result<model::CloudDirectoryBaseConfig> importService::fetchOauth(
    const Context& ctx, define::ImportUserSource source,
    const rest::DirectoryOauthFetchResp& answer) {
  model::OauthCertificate certificate = CertificateOf(answer);
  std::string company, actor;
  // Registers the client and asks it who granted access to what.
  auto ask = [&](auto& registry, auto client) -> Status {
    auto failed = [&](const Error& e) -> Status {
      d_.logger->Warnf("loopFetchTokenState: {}", e);
      return Fail(errs::NewError(errs::kCodeError, e));
    };
    // If a question below fails, the client stays registered but is not handed out: the stored
    // grant is still without IsAuth, and GrantToken refuses it. A later attempt replaces the
    // entry.
    registry.Put(Key(source), certificate.AccessToken, std::move(client));
    auto registered = registry.Get(Key(source));
    if (!registered) return failed(registered.error());
    auto c = (*registered)->GetCompany(ctx);
    if (!c) return failed(c.error());
    auto a = (*registered)->GetMeEmail(ctx);
    if (!a) return failed(a.error());
    // Both texts are set only after both questions succeeded, so a grant never carries just one of
    // the two answers.
    company = std::move(*c);
    actor = std::move(*a);
    return Ok();
  };
  if (source == Source::kGsuite) {
    auto client = cloud::NewGsuiteClient(certificate.AccessToken, d_.cloud_clients);
    if (!client) return Fail(client.error());
    if (auto s = ask(gsuite_clients_, std::move(*client)); !s) return Fail(s.error());
  } else if (source == Source::kEntraID) {
    auto client = cloud::NewMicrosoftClient(certificate.AccessToken, d_.cloud_clients);
    if (!client) return Fail(client.error());
    if (auto s = ask(microsoft_clients_, std::move(*client)); !s) return Fail(s.error());
  }
  if (d_.logger->Enabled(log::Level::kDebug)) {
    d_.logger->Debugf("loopFetchTokenState: {}", LogForm(answer));
  }
  // The grant is built from scratch, so the used state is not carried over, and CreatedAt becomes
  // the time of completion instead of the time the authorisation was opened.
  Grant grant;
  grant.Company = std::move(company);
  grant.Actor = std::move(actor);
  grant.OauthImpl = Key(source);
  grant.CreatedAt = UnixSeconds(d_.clock->Now());
  grant.IsAuth = true;
  grant.Status = kStatusAuthorised;
  grant.Certificate = std::move(certificate);
  return grant;
}

Status importService::StoreGrant(const model::CloudDirectoryBaseConfig& grant) {
  // Works on a copy, so the caller's LastImportedAt survives; LoadGrant still returns its grant
  // after storing it.
  std::optional<Grant> stored = grant;
  stored->LastImportedAt = 0;  // read from its own setting
  return cfgs::SetJson(*d_.cfg, cfgs::kCloudDirectoryConfigBase, stored);
}

// Removes the grant, the time of the last import and both clients as one step under the lock, then
// clears the users imported from that source.
Status importService::RemoveOauthImportBaseConfig(const Context& ctx) {
  Source source;
  {
    std::lock_guard lock(grant_mu_);
    Grant grant;
    // The grant has to be read before it is deleted, as its OauthImpl is what tells which source's
    // data to clear.
    auto found = cfgs::GetJson(*d_.cfg, cfgs::kCloudDirectoryConfigBase, grant);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(NotRegistered());
    if (auto s = d_.cfg->SetJsonText(cfgs::kCloudDirectoryConfigBase, std::nullopt); !s) {
      return Fail(s.error());
    }
    if (auto s = d_.cfg->DeleteConfig(cfgs::kCloudDirectoryLastImportedAt.Text()); !s) {
      return Fail(s.error());
    }
    // No fetch may run on a removed grant.
    gsuite_clients_.Drop(Key(Source::kGsuite));
    microsoft_clients_.Drop(Key(Source::kEntraID));
    // kQen serves here as the mark for a key that names neither cloud directory; the method then
    // ends without clearing any data.
    source = grant.OauthImpl == Key(Source::kGsuite)    ? Source::kGsuite
             : grant.OauthImpl == Key(Source::kEntraID) ? Source::kEntraID
                                                        : Source::kQen;
  }
  if (source == Source::kQen) return Ok();
  // Runs after the lock is released, so other calls on the grant need not wait for the clearing.
  return ClearImportData(ctx, source, std::nullopt);
}

// Passes false for `advance`, so fetching users never completes a pending authorisation, though it
// may refresh an expired token. The caller must hold grant_mu_ for LoadGrant.
Result<std::string> importService::GrantToken(const Context& ctx, define::ImportUserSource source) {
  auto grant = LoadGrant(ctx, false);
  if (!grant) return Fail(grant.error());
  // A grant of the other cloud directory holds no token for this one.
  if (!grant->IsAuth || grant->Certificate.AccessToken.empty() ||
      SourceOfKey(grant->OauthImpl) != source) {
    return Fail(NotRegistered());
  }
  return grant->Certificate.AccessToken;
}

Result<std::shared_ptr<cloud::GsuiteClients>> importService::getGsuiteClient(const Context& ctx) {
  // Held until the client is registered, so no removal or refresh can come between reading the
  // token and storing the client built on it. The caller gets a shared pointer, so a client
  // replaced or dropped later stays alive while it is in use.
  std::lock_guard lock(grant_mu_);
  auto token = GrantToken(ctx, Source::kGsuite);
  if (!token) return Fail(token.error());
  const std::string key = Key(Source::kGsuite);
  // Right after a refresh this usually finds the client that RefreshGrant registered; one on an
  // older token does not match and is replaced below.
  if (auto client = gsuite_clients_.FindOnToken(key, *token)) return client;
  auto built = cloud::NewGsuiteClient(*token, d_.cloud_clients);
  if (!built) return Fail(built.error());
  gsuite_clients_.Put(key, *token, std::move(*built));
  return gsuite_clients_.Get(key);
}

Result<std::shared_ptr<cloud::MicrosoftClients>> importService::getO365Client(const Context& ctx) {
  // The same steps and the same lock span as in getGsuiteClient, on the Microsoft registry.
  std::lock_guard lock(grant_mu_);
  auto token = GrantToken(ctx, Source::kEntraID);
  if (!token) return Fail(token.error());
  const std::string key = Key(Source::kEntraID);
  if (auto client = microsoft_clients_.FindOnToken(key, *token)) return client;
  auto built = cloud::NewMicrosoftClient(*token, d_.cloud_clients);
  if (!built) return Fail(built.error());
  microsoft_clients_.Put(key, *token, std::move(*built));
  return microsoft_clients_.Get(key);
}

// Staged rows are counted in the store, while the two cloud sources are counted by walking all of
// their pages over the network, so the call can take many requests. Any other source counts as 0.
Result<int64_t> importService::Count(const Context& ctx,
                                     const model::ImportDataSourceQuery& query) {
  if (query.Source == kCloudStagedSource) return d_.import_user_dao->Count(StagedQuery(query));
  switch (query.Source) {
    case Source::kGsuite: {
      auto client = getGsuiteClient(ctx);
      if (!client) return Fail(client.error());
      return (*client)->UserCount(ctx);
    }
    case Source::kEntraID: {
      auto client = getO365Client(ctx);
      if (!client) return Fail(client.error());
      return (*client)->UserCount(ctx);
    }
    default:
      return 0;
  }
}

Result<std::vector<model::ImportUserDTO>> importService::Fetch(
    const Context&, const model::ImportDataSourceQuery&) {
  return std::vector<model::ImportUserDTO>{};
}

// The pager is both input and output. The cloud sources read NextPageToken and overwrite it with
// the next one, empty after the last page; staged rows go by PageNum and leave the pager
// unchanged.
Result<std::vector<model::ImportUserDTO>> importService::FetchByPage(
    const Context& ctx, const model::ImportDataSourceQuery& query, model::NextPager& pager) {
  std::vector<model::ImportUserDTO> users;
  if (query.Source == kCloudStagedSource) {
    dao::ImportUserQuery q = StagedQuery(query);
    // The pager counts pages from 0, the store from 1.
    q.Page = dao::PageQuery{.PageSize = pager.PageSize, .PageNum = pager.PageNum + 1};
    auto rows = d_.import_user_dao->GetByQuery(q);
    if (!rows) return Fail(rows.error());
    for (const po::ImportUser& row : rows->rows) {
      model::ImportUserDTO dto;
      // The DTO's ID is the row's UniqueID, the identifier the other branches fill with the
      // directory's own user ID.
      dto.ID = row.UniqueID;
      dto.FirstName = row.FirstName.String();
      dto.LastName = row.LastName.String();
      dto.Email = row.Email.String();
      dto.Attribute = AttributesOf(row.Attribute.String());
      dto.Status = row.Status;
      dto.MatchStatus = row.MatchStatus;
      dto.MatchWorkerID = row.MatchWorkerID;
      users.push_back(std::move(dto));
    }
    return users;
  }
  switch (query.Source) {
    case Source::kGsuite: {
      pager.NextType = "cursor";
      auto client = getGsuiteClient(ctx);
      if (!client) return Fail(client.error());
      auto page = (*client)->UserPage(ctx, pager.NextPageToken, pager.PageSize);
      if (!page) return Fail(page.error());
      // The token is handed on even when the page has no users left after filtering, so a caller
      // must go on until it is empty and not stop at an empty page.
      pager.NextPageToken = std::move(page->next_page_token);
      for (auto& u : page->users) {
        model::ImportUserDTO dto;
        dto.ID = std::move(u.ID);
        // Without a name record, both names keep the DTO's initial values.
        if (u.Name) {
          dto.FirstName = std::move(u.Name->GivenName);
          dto.LastName = std::move(u.Name->FamilyName);
        }
        dto.Email = std::move(u.PrimaryEmail);
        dto.Source = Source::kGsuite;
        users.push_back(std::move(dto));
      }
      return users;
    }
    case Source::kEntraID: {
      pager.NextType = "cursor";
      auto client = getO365Client(ctx);
      if (!client) return Fail(client.error());
      auto page = (*client)->UserPage(ctx, pager.NextPageToken, pager.PageSize);
      if (!page) return Fail(page.error());
      // For this source the token is a complete address and not an opaque mark. It comes back
      // through the pager on the next call, where ReadPage checks its origin before using it.
      pager.NextPageToken = std::move(page->next_link);
      for (auto& u : page->users) {
        model::ImportUserDTO dto;
        dto.ID = std::move(u.ID);
        // Both names and the mail address are filled for each user here, as ReadPage has dropped
        // those lacking one of them.
        dto.FirstName = std::move(u.GivenName);
        dto.LastName = std::move(u.Surname);
        dto.Email = std::move(u.Mail);
        dto.Source = Source::kEntraID;
        users.push_back(std::move(dto));
      }
      return users;
    }
    default:
      return users;
  }
}

Result<std::vector<model::ImportGroupDTO>> importService::FetchGroup(
    const Context&, const model::ImportDataSourceQuery&) {
  return std::vector<model::ImportGroupDTO>{};
}

}  // namespace tavix::importer
