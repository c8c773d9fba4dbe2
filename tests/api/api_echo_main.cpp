// A test program: the API object and the loopback server with every slot
// bound to a handler that echoes the bound parameters as JSON, and a few
// operations answering through the responders. Prints "listening <port>".
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/api.h"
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

Result<ResponderPtr> Echo(OperationParams& params) {
  models::JsonWriter w;
  w.Raw('{');
  bool first = true;
  for (size_t i = 0; i < params.op->params.size(); ++i) {
    const auto& v = params.values[i];
    if (!first) w.Raw(',');
    first = false;
    w.Key(params.op->params[i].name);
    if (std::holds_alternative<std::monostate>(v)) {
      w.Raw("\"<unset>\"");
    } else if (auto* s = std::get_if<std::string>(&v)) {
      w.String(*s);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      w.Int(*n);
    } else if (auto* b = std::get_if<bool>(&v)) {
      w.Bool(*b);
    } else if (auto* body = std::get_if<TypedBody>(&v)) {
      auto json = body->encode(body->value.get());
      if (!json) return Fail(json.error());
      w.Raw(*json);
    } else if (auto* f = std::get_if<FilePart>(&v)) {
      w.Raw("{\"filename\":");
      w.String(f->filename);
      w.Raw(",\"size\":");
      w.Int(static_cast<int64_t>(f->size()));
      w.Raw(",\"spilled\":");
      w.String(f->data && f->data->spilled() ? f->data->spill_path() : "");
      w.Raw('}');
    }
  }
  w.Raw('}');
  return NewResponder(200, ProduceValue::Json(w.Take()));
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string spill = argc > 2 ? argv[2] : "/tmp";
  auto description = LoadDescription();
  if (!description) return 1;
  auto rest = NewTavixDirectoryAPI(std::move(*description));
  rest->FormSpillDir = spill;
  auto ops = Operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].id != "GetLdapImportConfig") rest->Slot(i) = Echo;
  }
  // Responders.
  rest->ZorvoSupportDumpHandler = [](OperationParams& p) -> Result<ResponderPtr> {
    auto* body = std::get_if<TypedBody>(p.Get("body"));
    std::string dir = body ? body->As<SupportDumpBody>()->Dir : "";
    if (dir.empty()) return NewTextResponder(400, "body is empty");
    return NewTextResponder(200, "dump <" + dir + ">");
  };
  rest->ScimDeleteHandler = [](OperationParams&) -> Result<ResponderPtr> { return NewNoContentResponder(); };
  rest->ScimCreateHandler = [](OperationParams&) -> Result<ResponderPtr> { return NewResponder(201); };
  rest->TestDeleteOrgHandler = [](OperationParams&) -> Result<ResponderPtr> {
    models::DataBody<models::StandardAPIResponse, models::Ref<models::SystemBackupResp>> body;
    body.Code = 1;
    body.CodeS = "CODE_SUCCESS";
    body.Msg = "a<b & c>d";
    auto payload = EnvelopePayload(body);
    if (!payload) return Fail(payload.error());
    return NewResponder(200, *payload);
  };
  rest->SystemOrgDeleteHandler = [](OperationParams&) -> Result<ResponderPtr> { return nullptr; };
  auto logger = log::CreateDebugLogger("echo");
  http::ServerOptions options;
  options.port = port;
  options.spill_dir = spill;
  auto server = http::NewServer(http::WithPanicHandler(rest->Serve(), logger), options, logger);
  if (auto st = server->Run(Context::Background()); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("listening %d\n", server->Port());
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
