#include "http/controller/redirect_responder.h"

#include <memory>
#include <utility>

namespace tavix::controller {
namespace {

std::string EscapeLocation(const std::string& location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : location) {
    if (c > 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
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
