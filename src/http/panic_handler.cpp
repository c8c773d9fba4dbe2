#include "http/panic_handler.h"

#include <exception>
#include <variant>

#include "lib/errors/errs.h"
#include "lib/errors/panic_handler.h"

namespace tavix::http {
namespace {

std::string CaughtText(const errs::Caught& caught) {
  if (auto* e = std::get_if<Error>(&caught)) return e->Text();
  if (auto* s = std::get_if<std::string>(&caught)) return *s;
  return "<nil>";
}

}  // namespace

api::Handler WithPanicHandler(api::Handler next, log::LoggerPtr logger) {
  return [next = std::move(next), logger = std::move(logger)](api::Request& r,
                                                              api::ResponseWriter& w) {
    try {
      next(r, w);
    } catch (...) {
      errs::Caught caught = errs::CaughtFromException(std::current_exception());
      // A failure explained where it arose was logged there, once for all
      // the requests it fails (a peer away).
      const auto* err = std::get_if<Error>(&caught);
      if (err == nullptr || !errs::Explained(*err)) logger->Warnf("Panic: {}", CaughtText(caught));
      errs::PanicHandler{}.OnErrorCaught(w, caught);
    }
  };
}

}  // namespace tavix::http
