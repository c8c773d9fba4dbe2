/*
 * Carries a raised value from exception to JSON response. CaughtFromException reduces it to a
 * Caught, ToCoded gives that a code, newResp picks what the client may read and writeResp sends
 * it. Unless a caller passes a status, the answer is HTTP 200 and `codeS` tells the failure.
 */
#include "lib/errors/panic_handler.h"

#include <nlohmann/json.hpp>

namespace tavix::errs {

std::string EncodeResponse(const Response& resp) {
  auto quote = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"code\":" + std::to_string(resp.code) + ",\"codeS\":" + quote(resp.code_s) +
                    ",\"msg\":" + quote(resp.msg);
  // Inserted unquoted, so it must already be valid JSON or the whole envelope breaks.
  if (resp.data_json) out += ",\"data\":" + *resp.data_json;
  out += "}";
  return out;
}

Caught CaughtFromException(std::exception_ptr ex) {
  if (!ex) return std::monostate{};
  try {
    // RaisedError derives from std::exception and must be caught first, or its error chain would
    // shrink to plain text.
    std::rethrow_exception(ex);
  } catch (const RaisedError& raised) {
    return raised.error();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s ? s : "");
  } catch (...) {
    return std::monostate{};
  }
}

std::pair<int, Response> newResp(const Error& err, std::optional<int> status,
                                 std::optional<std::string> payload_json) {
  Response resp;
  resp.code = 0;
  resp.code_s = err.GetErrorCode();
  // A system failure's reason is for the log. Client and upstream codes
  // carry their cause's text; an unclassified code carries only a reason set
  // for the caller on purpose (none is filled in for it).
  if (TypeOf(resp.code_s) != ErrorType::kSystem) resp.msg = err.GetReason();
  resp.data_json = std::move(payload_json);
  return {status.value_or(200), std::move(resp)};
}

void writeResp(ResponseWriter& w, int status, const Response& resp) {
  // Headers and status precede the body, as HTTP sends them in that order.
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(EncodeResponse(resp));
}

Error PanicHandler::ToCoded(const Caught& caught) {
  if (const auto* err = std::get_if<tavix::Error>(&caught)) {
    // Only the outermost node is tested here. A coded error under a plain wrap falls through to
    // NewError, which keeps the inner code and merely puts CODE_DIRECTORY_PANIC in front of the
    // text.
    if (auto coded = err->node_ptr() ? std::dynamic_pointer_cast<const CodedNode>(err->node_ptr())
                                     : nullptr) {
      return Error(std::const_pointer_cast<CodedNode>(coded));
    }
    auto [mapped, ok] = CodeToCancelledTimeoutError(*err);
    // `mapped` is already coded, so this just recovers its handle.
    if (ok) return GetCodeErr(mapped);
    return NewError(kCodePanic, *err);
  }
  if (const auto* text = std::get_if<std::string>(&caught)) {
    return NewError(kCodePanic, tavix::Error::New(*text));
  }
  return NewError(kCodePanic, tavix::Error::New("<nil>"));
}

void PanicHandler::OnErrorCaught(ResponseWriter& w, const Caught& caught) const {
  auto [status, resp] = newResp(ToCoded(caught));
  writeResp(w, status, resp);
}

}  // namespace tavix::errs
