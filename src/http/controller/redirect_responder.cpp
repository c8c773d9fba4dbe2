/*
 * Builds the two browser answers as immutable responders that own their text, so they can be
 * written after the caller's string is gone. Each sets its header before the status, then writes a
 * body if it has one.
 */
#include "http/controller/redirect_responder.h"

#include <memory>
#include <utility>

#include "lib/strings/percent.h"

namespace tavix::controller {
namespace {

// Blanks, control bytes and bytes beyond ASCII escaped; the rest of the
// address as written.
std::string EscapeLocation(const std::string& location) {
  // A percent sign is kept, so an escaped address isn't escaped twice: "/a b%2F" becomes
  // "/a%20b%2F". Line breaks are escaped too and cannot start another header.
  return strings::PercentEncode(location, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

class RedirectResponder final : public api::Responder {
 public:
  explicit RedirectResponder(std::string location) : location_(std::move(location)) {}
  void WriteResponse(api::ResponseWriter& w, const api::Producer&) const override {
    w.SetHeader("Location", location_);
    w.WriteHeader(302);
  }

 private:
  std::string location_;
};

class HtmlResponder final : public api::Responder {
 public:
  explicit HtmlResponder(std::string page) : page_(std::move(page)) {}
  void WriteResponse(api::ResponseWriter& w, const api::Producer&) const override {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(page_);
  }

 private:
  std::string page_;
};

}  // namespace

api::ResponderPtr NewRedirectResponder(const std::string& location) {
  return std::make_shared<const RedirectResponder>(EscapeLocation(location));
}

api::ResponderPtr NewHtmlResponder(std::string page) {
  return std::make_shared<const HtmlResponder>(std::move(page));
}

}  // namespace tavix::controller
