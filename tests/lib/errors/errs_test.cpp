/*
 * Checks coded errors from their creation to the JSON that a client receives. A code's prefix sets
 * its class, a reason may be set or found along the chain of causes, and PanicHandler turns a
 * caught value into a coded error and writes the envelope through a ResponseWriter. Thrown values
 * take one step more: CaughtFromException first sorts them into the Caught variant. Class and
 * reason together decide whether the msg field is filled.
 */
#include "lib/errors/errs.h"

#include <gtest/gtest.h>

#include "lib/errors/panic_handler.h"

namespace tavix::errs {
namespace TAVIX_TEST_UNIT {

// Keeps what the handler writes so a test can compare it. Write appends, so a body sent in pieces
// reads as one; a repeated header or status replaces the earlier one, and a status of 0 means none
// was written.
class RecordingWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view b) override { body += b; }
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
};

// The class hangs on the text after CODE_DIRECTORY_, and no underscore is needed behind the
// letter: UNREACHABLE_LDAP counts as upstream just as U_UNAUTHORIZED does. Case matters, and a
// code with another start, such as CODE_SCIM_ERROR, stays unclassified.
TEST(ErrorType, ClassByLiteralPrefix) {
  struct Case {
    std::string code;
    ErrorType type;
  } cases[] = {
      {"CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS", ErrorType::kSystem},
      {"CODE_DIRECTORY_SHADOW_MODE_READONLY", ErrorType::kSystem},
      {"CODE_DIRECTORY_CANT_UPDATE_EMAIL", ErrorType::kClient},
      {"CODE_DIRECTORY_UNREACHABLE_LDAP", ErrorType::kUpstream},
      {"CODE_DIRECTORY_U_UNAUTHORIZED", ErrorType::kUpstream},
      {"CODE_DIRECTORY_NOT_REGISTERED", ErrorType::kUnclassified},
      {"CODE_DIRECTORY_ERROR", ErrorType::kUnclassified},
      {"CODE_SCIM_ERROR", ErrorType::kUnclassified},
      {"code_directory_s", ErrorType::kUnclassified},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeOf(c.code), c.type) << c.code;
}

// One row per coded error: how it is built, and what it and its envelope show.
TEST(CodedError, BuildInspectAndEnvelope) {
  auto deactivated = NewErrorByMsg("CODE_DIRECTORY_U_LDAP_DEACTIVATED", "directory not activated");
  // Puts an uncoded layer around the coded error, so that the NewError calls below have to find
  // the inner code beneath it.
  tavix::Error wrapped_plain = tavix::Error::Wrap(deactivated, "fetch failed");
  auto refused = NewErrorByMsg("CODE_DIRECTORY_BIND_AUTH_FAILED", "dial failed");
  // Setting the reason leaves the text alone: Text() still ends in "dial failed", while the reason
  // and the envelope carry the longer wording.
  refused.SetErrorReason("dial failed: invalid credentials");
  // Explain keeps the original message for Text() and adds words for the caller, which survive a
  // further Wrap and come out as the reason.
  tavix::Error away = Explain(tavix::Error::New("dial unix /run/p.sock: No such file or directory"),
                              "user platform unreachable: socket /run/p.sock");
  struct Case {
    std::string name;
    Error err;
    std::string code;
    std::string text;
    std::string reason;
    std::string body;
  } cases[] = {
      {"class 0 hides its reason", NewErrorByMsg("CODE_DIRECTORY_NOT_REGISTERED", "not registered"),
       "CODE_DIRECTORY_NOT_REGISTERED", "CODE_DIRECTORY_NOT_REGISTERED: not registered", "",
       R"({"code":0,"codeS":"CODE_DIRECTORY_NOT_REGISTERED","msg":""})"},
      {"class 3 reason from root",
       NewErrorByMsg("CODE_DIRECTORY_U_UNAUTHORIZED", "api key is invalid"),
       "CODE_DIRECTORY_U_UNAUTHORIZED", "CODE_DIRECTORY_U_UNAUTHORIZED: api key is invalid",
       "api key is invalid",
       R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"api key is invalid"})"},
      {"class 1 keeps reason, envelope hides it",
       NewError("CODE_DIRECTORY_SHADOW_MODE_READONLY",
                tavix::Error::New("not allowed to modify in shadow mode")),
       "CODE_DIRECTORY_SHADOW_MODE_READONLY",
       "CODE_DIRECTORY_SHADOW_MODE_READONLY: not allowed to modify in shadow mode",
       "not allowed to modify in shadow mode",
       R"({"code":0,"codeS":"CODE_DIRECTORY_SHADOW_MODE_READONLY","msg":""})"},
      {"wrapping keeps the inner code and reason", NewError("CODE_DIRECTORY_ERROR", wrapped_plain),
       "CODE_DIRECTORY_U_LDAP_DEACTIVATED",
       "CODE_DIRECTORY_ERROR: fetch failed: CODE_DIRECTORY_U_LDAP_DEACTIVATED: directory not "
       "activated",
       "directory not activated",
       R"({"code":0,"codeS":"CODE_DIRECTORY_U_LDAP_DEACTIVATED","msg":"directory not activated"})"},
      {"no cause", NewError("CODE_DIRECTORY_DB"), "CODE_DIRECTORY_DB", "CODE_DIRECTORY_DB", "",
       R"({"code":0,"codeS":"CODE_DIRECTORY_DB","msg":""})"},
      {"class 0 shows a reason set for the caller", refused, "CODE_DIRECTORY_BIND_AUTH_FAILED",
       "CODE_DIRECTORY_BIND_AUTH_FAILED: dial failed", "dial failed: invalid credentials",
       R"({"code":0,"codeS":"CODE_DIRECTORY_BIND_AUTH_FAILED","msg":"dial failed: invalid credentials"})"},
      {"an explained cause gives its words", GetCodeErr(tavix::Error::Wrap(away, "list users")),
       "CODE_DIRECTORY_ERROR",
       "CODE_DIRECTORY_ERROR: list users: dial unix /run/p.sock: No such file or directory",
       "user platform unreachable: socket /run/p.sock",
       R"({"code":0,"codeS":"CODE_DIRECTORY_ERROR","msg":"user platform unreachable: socket /run/p.sock"})"},
  };
  PanicHandler handler;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.GetErrorCode(), c.code);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.GetReason(), c.reason);
    RecordingWriter w;
    handler.OnErrorCaught(w, c.err.AsError());
    // The failure is told by codeS in the body; the HTTP status stays 200 even for errors.
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers["Content-Type"], "application/json");
    EXPECT_EQ(w.body, c.body);
  }
  // The wrapping shares the inner error's extra map.
  auto outer = NewError("CODE_DIRECTORY_ERROR", wrapped_plain);
  outer.Extras().Store("k", std::string("v"));
  EXPECT_EQ(std::get<std::string>(*deactivated.Extras().Load("k")), "v");
}

TEST(CodedError, LookupsAlongTheChain) {
  tavix::Error plain = tavix::Error::New("plain");
  EXPECT_FALSE(IsCode(plain, "CODE_DIRECTORY_DB"));
  auto db = NewErrorByMsg("CODE_DIRECTORY_DB", "x");
  tavix::Error around = tavix::Error::Wrap(db, "outer");
  EXPECT_TRUE(IsCode(around, "CODE_DIRECTORY_DB"));
  // Codes are compared whole, so a prefix of the right code is not a match.
  EXPECT_FALSE(IsCode(around, "CODE_DIRECTORY_D"));
  EXPECT_EQ(GetCodeErr(around).GetErrorCode(), "CODE_DIRECTORY_DB");
  EXPECT_EQ(GetCodeErr(plain).GetErrorCode(), "CODE_DIRECTORY_ERROR");
  EXPECT_EQ(GetCodeErr(plain).Text(), "CODE_DIRECTORY_ERROR: plain");
  EXPECT_EQ(GetCodeErr(std::nullopt).Text(), "CODE_DIRECTORY_ERROR");
  EXPECT_FALSE(GetWrappedErrorCode(std::nullopt).has_value());
  EXPECT_TRUE(db.Is(NewErrorByMsg("CODE_DIRECTORY_DB", "other text")));
  EXPECT_FALSE(db.Is(plain));
  // AsCode looks at the given error itself and not along the chain: around is a plain wrapper, so
  // the result is null although IsCode finds the code inside.
  EXPECT_EQ(AsCode(around), nullptr);
  // Root stops at the coded error instead of going on to the cause it holds, so the text keeps the
  // code in front: "CODE_DIRECTORY_DB: x".
  EXPECT_EQ(tavix::Error(around).Root().Text(), db.Text());
  EXPECT_THROW(NewError(""), std::invalid_argument);
  db.SetErrorCode("CODE_DIRECTORY_PARAMS_INVALID");
  db.SetErrorReason("changed");
  EXPECT_EQ(db.GetErrorCode(), "CODE_DIRECTORY_PARAMS_INVALID");
  EXPECT_EQ(db.GetReason(), "changed");
  // Errors made from it earlier keep the code and reason they were made with.
  EXPECT_EQ(GetCodeErr(around).GetErrorCode(), "CODE_DIRECTORY_DB");
  EXPECT_NE(GetCodeErr(around).GetReason(), "changed");
  EXPECT_NE(db.ErrorStackTrace().find("x"), std::string::npos);
}

TEST(CodedError, JsonForm) {
  auto inner = NewErrorByMsg("CODE_DIRECTORY_U_UNAUTHORIZED", "api key is invalid");
  EXPECT_EQ(inner.MarshalJSON(),
            R"({"code":"CODE_DIRECTORY_U_UNAUTHORIZED","error":"CODE_DIRECTORY_U_UNAUTHORIZED: )"
            R"(api key is invalid","reason":"api key is invalid"})");
}

// Cancellation and deadlines get codes of their own even under a wrapper, and a code already in
// the chain is kept. The other values here, an uncoded error among them, become
// CODE_DIRECTORY_PANIC with an empty msg, so their text does not reach the client.
TEST(PanicHandler, CaughtValues) {
  struct Case {
    std::string name;
    Caught caught;
    std::string body;
  } cases[] = {
      {"plain text value", std::string("boom"),
       R"({"code":0,"codeS":"CODE_DIRECTORY_PANIC","msg":""})"},
      {"no value", std::monostate{}, R"({"code":0,"codeS":"CODE_DIRECTORY_PANIC","msg":""})"},
      {"plain error", tavix::Error::New("x"),
       R"({"code":0,"codeS":"CODE_DIRECTORY_PANIC","msg":""})"},
      {"cancelled", tavix::Error::Wrap(Cancelled(), "query"),
       R"({"code":0,"codeS":"CODE_DIRECTORY_REQUEST_CANCEL","msg":""})"},
      {"deadline", tavix::Error::Wrap(DeadlineExceeded(), "query"),
       R"({"code":0,"codeS":"CODE_DIRECTORY_REQUEST_TIMEOUT","msg":""})"},
      {"wrapped coded keeps its code",
       tavix::Error::Wrap(NewErrorByMsg("CODE_DIRECTORY_U_X", "bad"), "outer"),
       R"({"code":0,"codeS":"CODE_DIRECTORY_U_X","msg":"bad"})"},
  };
  PanicHandler handler;
  for (const auto& c : cases) {
    RecordingWriter w;
    handler.OnErrorCaught(w, c.caught);
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // The flag says whether the error was mapped. If so, a new message replaces the wrapped text;
  // otherwise the error comes back unchanged.
  auto [mapped, ok] = CodeToCancelledTimeoutError(tavix::Error::Wrap(Cancelled(), "q"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(mapped->Text(), "CODE_DIRECTORY_REQUEST_CANCEL: request cancelled");
  auto [same, mapped_other] = CodeToCancelledTimeoutError(tavix::Error::New("x"));
  EXPECT_FALSE(mapped_other);
  EXPECT_EQ(same->Text(), "x");
}

TEST(PanicHandler, CaughtFromThrownValues) {
  // std::current_exception() is non-null only while an exception is being handled, so the
  // conversion has to happen inside the catch block.
  auto catch_of = [](auto thrower) -> Caught {
    try {
      thrower();
    } catch (...) {
      return CaughtFromException(std::current_exception());
    }
    return std::monostate{};
  };
  // RaisedError carries a coded error through a throw with its code intact. A standard exception
  // is reduced to its what() text, and a thrown int has no text to keep and gives the empty
  // alternative.
  auto raised = catch_of([] { throw RaisedError(NewErrorByMsg("CODE_DIRECTORY_DB", "x")); });
  EXPECT_EQ(PanicHandler::ToCoded(raised).GetErrorCode(), "CODE_DIRECTORY_DB");
  auto std_ex = catch_of([] { throw std::runtime_error("out of range"); });
  EXPECT_EQ(std::get<std::string>(std_ex), "out of range");
  auto other = catch_of([] { throw 42; });
  EXPECT_TRUE(std::holds_alternative<std::monostate>(other));
}

TEST(ResponseEnvelope, DataOnlyWhenSet) {
  // data is already JSON and goes in as it stands: the string [1] becomes an array, not a quoted
  // string. The envelopes expected from the panic handler above have no such member.
  Response r{0, "CODE_X", "", std::string("[1]")};
  EXPECT_EQ(EncodeResponse(r), R"({"code":0,"codeS":"CODE_X","msg":"","data":[1]})");
}

}  // namespace
}  // namespace tavix::errs
