// A test program: the API object and the loopback server with every slot
// bound to a handler that echoes its parameter record as JSON, and a few
// operations answering through their groups' responders. Prints "listening <port>".
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/api.h"
#include "api/group_members.h"
#include "api/inline_bodies.h"
#include "api/responders.h"
#include "data/apitypes/envelopes.h"
#include "data/apitypes/json_writer.h"
#include "data/apitypes/system.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "lib/log/logger.h"

namespace {

using namespace tavix;
using namespace tavix::api;

// One member of a parameter record as JSON; an unset member is "<unset>".
template <typename T>
Status WriteMember(models::JsonWriter& w, const T& member) {
  // The form is chosen at compile time and the order of the branches counts: the two types named
  // explicitly come before the general test for optional-like members, and whatever matches none
  // of them goes to the codec's writer.
  if constexpr (std::same_as<T, FilePart>) {
    w.Raw("{\"filename\":");
    w.String(member.filename);
    w.Raw(",\"size\":");
    w.Int(static_cast<int64_t>(member.size()));
    w.Raw(",\"spilled\":");
    // The path is given only when the part has data and that data reports itself spilled;
    // otherwise the text is empty, so a reader of the echo can tell the two cases apart.
    w.String(member.data && member.data->spilled() ? member.data->spill_path() : "");
    w.Raw('}');
    return Ok();
  } else if constexpr (std::same_as<T, models::ResourceAttributes>) {
    auto json = models::EncodeJSON(member);
    if (!json) return Fail(json.error());
    // The text is JSON already and goes in raw; writing it as a string would quote the whole
    // object.
    w.Raw(*json);
    return Ok();
  } else if constexpr (requires {
                         member.has_value();
                         *member;
                       }) {
    if (!member) {
      w.Raw("\"<unset>\"");
      return Ok();
    }
    // The inner value goes through the same choice again, so an optional file part is written in
    // the file part's form.
    return WriteMember(w, *member);
  } else {
    return models::codec::Write(w, member);
  }
}

// Echoes the operation's parameter record as JSON, members in binding order.
template <typename P>
Result<ResponderPtr> Echo(P params) {
  models::JsonWriter w;
  w.Raw('{');
  bool first = true;
  Status status = Ok();
  // The members have different types, so the generic lambda is instantiated for each type and
  // WriteMember picks the form for it.
  params.Visit([&](std::string_view name, const auto& member) {
    if (!first) w.Raw(',');
    first = false;
    w.Key(name);
    // Only the first failure is kept. The visit still runs to its end, but the incomplete text is
    // never sent, because the status is tested before the writer's text is taken.
    if (auto st = WriteMember(w, member); !st && status) status = st;
  });
  w.Raw('}');
  if (!status) return Fail(status.error());
  return NewResponder(200, ProduceValue::Json(w.Take()));
}

// Keeps the fields as SuccessResponse sets them and replaces the message alone, which is where
// many of the handlers below put the bound value they want to show.
models::StandardAPIResponse Envelope(std::string msg) {
  auto e = models::SuccessResponse();
  e.Msg = std::move(msg);
  return e;
}

template <typename Body>
Body WithEnvelope(std::string msg) {
  // `Body` must derive from StandardAPIResponse. The cast makes the assignment reach that base
  // part only, so members the body adds, such as Data, stay as constructed until a handler fills
  // them.
  Body body;
  static_cast<models::StandardAPIResponse&>(body) = Envelope(std::move(msg));
  return body;
}

// Operations that answer through their group's responders, with what was bound.
void AnswerThroughResponders(TavixDirectoryAPI& rest) {
  rest.LdapLdapImportNowHandler = ldap::LdapImportNowHandlerFunc([](ldap::LdapImportNowParams) {
    return Result<ResponderPtr>(
        ldap::LdapImportNowOK().WithPayload(WithEnvelope<ldap::LdapImportNowOKBody>("now <&>")));
  });
  rest.LdapUpdateLdapBaseConfigHandler = ldap::UpdateLdapBaseConfigHandlerFunc(
      [](ldap::UpdateLdapBaseConfigParams p) -> Result<ResponderPtr> {
        // Shows the bound value when there is one and the fixed text when the optional is empty,
        // so both cases can be told apart from outside.
        return ldap::LdapSetupOK().WithPayload(Envelope(p.XFromService.value_or("<&>")));
      });
  rest.LdapCheckLdapIntegrationConfigHandler = ldap::CheckLdapIntegrationConfigHandlerFunc(
      [](ldap::CheckLdapIntegrationConfigParams p) -> Result<ResponderPtr> {
        auto body = WithEnvelope<ldap::CheckLdapAttributeMappingConfigOKBody>(
            p.CheckLdapIntegrationConfigReq->LdapImpl.value);
        // Gives the body a default-constructed Data instead of leaving it unset.
        body.Data.emplace();
        return ldap::CheckLdapAttributeMappingConfigOK().WithPayload(std::move(body));
      });
  rest.ImportOperationsImportAuthorizeHandler = import_operations::ImportAuthorizeHandlerFunc(
      [](import_operations::ImportAuthorizeParams p) -> Result<ResponderPtr> {
        return import_operations::ImportAuthorizeOK().WithPayload(
            WithEnvelope<import_operations::ImportAuthorizeOKBody>(p.Source));
      });
  rest.ImportOperationsImportClearUmConfirmHandler =
      import_operations::ImportClearUmConfirmHandlerFunc(
          [](import_operations::ImportClearUmConfirmParams p) -> Result<ResponderPtr> {
            return import_operations::ImportClearUmConfirmOK().WithPayload(
                WithEnvelope<import_operations::ImportClearUmConfirmOKBody>(p.Source));
          });
  rest.ImportOperationsImportFetchSingleUserHandler =
      import_operations::ImportFetchSingleUserHandlerFunc(
          [](import_operations::ImportFetchSingleUserParams p) -> Result<ResponderPtr> {
            return import_operations::ImportFetchSingleUserOK().WithPayload(Envelope(p.UserID));
          });
  rest.ImportOperationsImportProgressHandler = import_operations::ImportProgressHandlerFunc(
      [](import_operations::ImportProgressParams p) -> Result<ResponderPtr> {
        auto body = WithEnvelope<import_operations::ImportConfirmOKBody>("");
        // emplace returns a reference to the new Data, so the bound task id can be stored in the
        // same statement.
        body.Data.emplace().TaskID = p.TaskID;
        return import_operations::ImportConfirmOK().WithPayload(std::move(body));
      });
  rest.ImportOperationsTestAutoImportHandler = import_operations::TestAutoImportHandlerFunc(
      [](import_operations::TestAutoImportParams p) -> Result<ResponderPtr> {
        return import_operations::GetProfileMasterInfoOK().WithPayload(
            WithEnvelope<import_operations::GetProfileMasterInfoOKBody>(std::to_string(p.Source)));
      });
  rest.IdpGetIdpSsoTestURLHandler =
      idp::GetIdpSsoTestURLHandlerFunc([](idp::GetIdpSsoTestURLParams) -> Result<ResponderPtr> {
        auto body = WithEnvelope<idp::GetIdpSsoURLOKBody>("");
        body.Data.emplace().URL = "https://idp.test/sso?a=1&b=<2>";
        return idp::GetIdpSsoURLOK().WithPayload(std::move(body));
      });
  rest.IdpEndpointPingHandler =
      idp::EndpointPingHandlerFunc([](idp::EndpointPingParams p) -> Result<ResponderPtr> {
        return idp::GetIdpListOK().WithPayload(WithEnvelope<idp::GetIdpListOKBody>(p.PingID));
      });
  rest.UserDeleteDirectoryUserHandler = user::DeleteDirectoryUserHandlerFunc(
      [](user::DeleteDirectoryUserParams p) -> Result<ResponderPtr> {
        return idp::GetIdpInitOK().WithPayload(WithEnvelope<idp::GetIdpInitOKBody>(p.UserID));
      });
  rest.TestSetConfigHandler =
      test::SetConfigHandlerFunc([](test::SetConfigParams p) -> Result<ResponderPtr> {
        auto body = WithEnvelope<test::GetConfigOKBody>("");
        // Joins both bound values in one text: key "a" and value "b" give "a=b".
        body.Data = p.Key + "=" + p.Value;
        return test::GetConfigOK().WithPayload(std::move(body));
      });
  rest.SystemGetSystemStatusHandler =
      system::GetSystemStatusHandlerFunc([](system::GetSystemStatusParams) -> Result<ResponderPtr> {
        return system::GetSystemStatusOK();  // no payload: no body
      });
  rest.ZorvoSupportDumpHandler =
      zorvo::SupportDumpHandlerFunc([](zorvo::SupportDumpParams p) -> Result<ResponderPtr> {
        // The folder text selects the answer: empty gives the bad request, "fail" the internal
        // server error, "quiet" a success without payload, and any other text, say "x", a success
        // with "dump <x>".
        const std::string& dir = p.Body.Dir;
        if (dir.empty()) return zorvo::SupportDumpBadRequest().WithPayload("body is empty");
        if (dir == "fail")
          return zorvo::SupportDumpInternalServerError().WithPayload(
              "failed to dump support files");
        if (dir == "quiet") return zorvo::SupportDumpOK();
        return zorvo::SupportDumpOK().WithPayload("dump <" + dir + ">");
      });
  rest.ScimDeleteHandler = scim::DeleteHandlerFunc(
      [](scim::DeleteParams) -> Result<ResponderPtr> { return scim::DeleteNoContent(); });
  // 201 without a body when no body was bound; else the attributes under the
  // resource type as "id".
  rest.ScimCreateHandler =
      scim::CreateHandlerFunc([](scim::CreateParams p) -> Result<ResponderPtr> {
        if (!p.Body) return scim::CreateCreated();
        models::ResourceResponse created;
        created.ResourceAttributes = *p.Body;
        created.ID = p.ResourceType;
        return scim::CreateCreated().WithPayload(std::move(created));
      });
}

}  // namespace

// Takes an optional port and an optional spill folder. All slots are bound before the server is
// created, and the exit status is 1 when the description cannot be loaded or the server does not
// start.
int main(int argc, char** argv) {
  // A missing or non-numeric argument gives 0. The number printed later is asked from the server,
  // not taken from here.
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string spill = argc > 2 ? argv[2] : "/tmp";
  auto description = LoadDescription();
  if (!description) return 1;
  auto rest = NewTavixDirectoryAPI(std::move(*description));
  // The server options below get the same folder, so the API object and the server are both
  // pointed at one place.
  rest->FormSpillDir = spill;
// Makes one assignment from each operation record. A record (ldap, LdapImportNow,
// LdapLdapImportNowHandler) would bind that slot to ldap::LdapImportNowHandlerFunc around
// Echo<ldap::LdapImportNowParams>.
#define TAVIX_ECHO_RECORD(group, stem, slot) \
  rest->slot = group::stem##HandlerFunc(&Echo<group::stem##Params>);
  TAVIX_API_OPERATION_RECORDS(TAVIX_ECHO_RECORD)
#undef TAVIX_ECHO_RECORD
  rest->LdapGetLdapImportConfigHandler =
      NotImplementedHandler(*FindOperation("GetLdapImportConfig"));
  // Must come after the macro: an assignment replaces the handler a slot already has, so in the
  // reverse order the echo handlers would win.
  AnswerThroughResponders(*rest);
  rest->TestDeleteOrgHandler = [](OperationParams&) -> Result<ResponderPtr> {
    models::DataBody<models::StandardAPIResponse, models::Ref<models::SystemBackupResp>> body;
    body.Code = 1;
    body.CodeS = "CODE_SUCCESS";
    body.Msg = "a<b & c>d";
    // Encoding happens here rather than in a responder, so a failure can still be returned as the
    // handler's error.
    auto payload = EnvelopePayload(body);
    if (!payload) return Fail(payload.error());
    return NewResponder(200, *payload);
  };
  // A successful result that holds no responder: neither an answer nor an error, which gives
  // callers that third case to deal with.
  rest->SystemOrgDeleteHandler = [](OperationParams&) -> Result<ResponderPtr> { return nullptr; };
  auto logger = log::CreateDebugLogger("echo");
  http::ServerOptions options;
  options.port = port;
  options.spill_dir = spill;
  // The panic handler wraps the whole API handler, so requests for every operation pass through it
  // first.
  auto server = http::NewServer(http::WithPanicHandler(rest->Serve(), logger), options, logger);
  // Run has to return once the server is up, since the port is announced only after it.
  if (auto st = server->Run(Context::Background()); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("listening %d\n", server->Port());
  // Standard output is normally fully buffered when it is a pipe, so without the flush a program
  // waiting for the port would not see the line yet.
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server->Shutdown(Context::Background());
  return 0;
}
