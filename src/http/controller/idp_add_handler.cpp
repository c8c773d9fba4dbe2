// Adding the identity provider: the device check, the document, the proxy
// domain or the console certificate for the domain, the provider stored, and
// direct connect and the certificate switched on.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "http/controller/idp_controller.h"
#include "lib/cert/cert.h"
#include "lib/errors/errs.h"
#include "lib/utils/text.h"

namespace tavix::controller {
namespace {

namespace idp_api = api::idp;

// Answered for input the add handler can't use: a missing or unreadable document, a missing
// certificate or key, a certificate that does not parse or fit the domain, or one the console
// refuses to create.
constexpr std::string_view kCodeParamsInvalid = "CODE_DIRECTORY_PARAMS_INVALID";

// The host of "host:port", "[v6]:port" or a bare host.
std::string_view HostOf(std::string_view domain) {
  // For "[::1]:443" the "]:" is found at index 4, so substr(1, 3) gives "::1" without brackets.
  // Text that opens with a bracket but has no "]:" comes back whole.
  if (domain.starts_with('[')) {
    auto close = domain.find("]:");
    return close == std::string_view::npos ? domain : domain.substr(1, close - 1);
  }
  // One colon separates a port: "host:443" has it at index 4 and gives "host". A second colon
  // means a bare IPv6 address, where cutting at the first would destroy it, so the text is
  // returned whole. The view points into the argument; AddIdp copies it into a string.
  auto colon = domain.find(':');
  if (colon == std::string_view::npos || domain.find(':', colon + 1) != std::string_view::npos) {
    return domain;
  }
  return domain.substr(0, colon);
}

// A certificate without DNS names matches any host.
bool CertMatchesHost(const X509& cert, std::string_view host) {
  auto names = cert::GetDNSNames(cert);
  if (names.empty()) return true;
  for (const auto& name : names) {
    // One matching name is enough, and the order of the names does not matter.
    if (cert::IsDomainMatch(host, name)) return true;
  }
  return false;
}

// The console certificate the request settled on. A certificate it created
// is deleted again when the request fails later; one that was on the
// console before stays.
class CertificateChoice {
 public:
  // Holds a reference, so the client must outlive this object; AddIdp passes the one its
  // controller owns.
  explicit CertificateChoice(rest::ZorvoAPI& zorvo) : zorvo_(zorvo) {}
  ~CertificateChoice() {
    // Runs on the way out of AddIdp, also when a check raises. The result is dropped because a
    // destructor has no one to report it to.
    if (created_ && !kept_) (void)zorvo_.DeleteUserCertificates(id_);
  }
  // Two copies would both try to delete the same created certificate.
  CertificateChoice(const CertificateChoice&) = delete;
  CertificateChoice& operator=(const CertificateChoice&) = delete;

  void Choose(std::string id, bool activate) {
    id_ = std::move(id);
    activate_ = activate;
  }
  // A new certificate is to be switched on later, hence the fixed true. Setting created_ is what
  // makes the destructor responsible for deleting it.
  void Created(std::string id) {
    Choose(std::move(id), true);
    created_ = true;
  }
  void Keep() { kept_ = true; }
  const std::string& id() const { return id_; }
  bool activate() const { return activate_; }

 private:
  rest::ZorvoAPI& zorvo_;
  std::string id_;
  bool activate_ = false;
  bool created_ = false;
  bool kept_ = false;
};

// A part that was not sent, one without data and a failed read all give nullopt, and the read
// error is dropped, so the caller supplies its own message. A part that reads as zero bytes still
// gives an engaged, empty string.
std::optional<std::string> ReadPart(const std::optional<api::FilePart>& part) {
  if (!part || !part->data) return std::nullopt;
  auto bytes = part->data->ReadAll();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

void IdpController::CheckDeviceType(const Context& ctx, metadata::ActionRecord* record) {
  // Callers without a record pass null; the throwaway one lets both checks below run the same way.
  metadata::ActionRecord unused;
  metadata::ActionRecord& noted = record != nullptr ? *record : unused;
  auto info = zorvo_->GetInfo();
  // Raises when the device information could not be read, so info can be dereferenced below.
  helper::CheckErrorWithRecord(ctx, noted, info);
  if (!info->IsStrovanSeries()) return;
  helper::PanicCheckErrorWithRecord(
      ctx, noted,
      std::optional<Error>(
          Error::New("idp unsupport device type: " + info->hardware.shortname + " ")),
      "CODE_DIRECTORY_IDP_UNSUPPORT_DEVICE_TYPE");
}

api::ResponderPtr IdpController::AddIdp(idp_api::AddIdpParams p) {
  ActionRecordGuard record("setup", "add_idp");
  Context ctx = RequestContext(p.HTTPRequest);
  // Raises and does not return; the code below dereferences document, cert_pem and key_pem on the
  // strength of that.
  auto fail = [&](std::string_view code, std::string_view text) {
    helper::PanicCheckErrorWithRecord(ctx, record.record(), std::optional<Error>(Error::New(text)),
                                      code);
  };
  CheckDeviceType(ctx, &record.record());

  // Binds to the part inside p without copying it. The file name is read through this reference
  // further down, so neither part may be moved from before then.
  const std::optional<api::FilePart>& file = p.Metadata ? p.Metadata : p.Cert;
  if (!file) {
    helper::CheckErrorWithRecord(
        ctx, record.record(),
        std::optional<Error>(errs::NewErrorByMsg(kCodeParamsInvalid, "").AsError()));
  }
  auto document = ReadPart(file);
  if (!document) fail(kCodeParamsInvalid, "the identity-provider file cannot be read");

  const bool proxy = options_.props->GetBool("idp.org_cloud_proxy.enable");
  log_->Infof("add idp, idp proxy enable: {}", proxy);
  std::string domain = p.Domain.value_or("");
  // In proxy mode the domain sent in the form is replaced by the organization's proxy domain, and
  // the certificate steps are skipped.
  if (proxy) {
    auto proxy_domain = idp_service_->GetOrgProxyDomainAndPingStatus(ctx);
    if (!proxy_domain) {
      helper::PanicCheckErrorWithRecord(ctx, record.record(), proxy_domain.error(),
                                        "CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS");
    }
    domain = proxy_domain->first;
  }

  // Declared before any step that can create a certificate, so its destructor covers each later
  // failure. In proxy mode it stays empty and deletes nothing.
  CertificateChoice certificate(*zorvo_);
  const std::string cert_id(utils::TrimSpace(p.CertID.value_or("")));
  // An ID made of blanks counts as absent after trimming. A given ID wins over an uploaded pair,
  // whose parts are then not read.
  if (!proxy && !cert_id.empty()) {
    certificate.Choose(cert_id, true);
  } else if (!proxy) {
    auto cert_pem = ReadPart(p.SslCert);
    auto key_pem = ReadPart(p.SslKey);
    if (!cert_pem || !key_pem) fail(kCodeParamsInvalid, "ssl_cert and ssl_key are required");
    auto parsed = cert::ParseCert(*cert_pem);
    if (!parsed) {
      helper::PanicCheckErrorWithRecord(ctx, record.record(), parsed.error(), kCodeParamsInvalid);
    }
    // The fingerprint finds a certificate the console already has, so adding a provider again with
    // the same file does not create a duplicate.
    const std::string fingerprint = cert::GetFingerprint(**parsed);
    const std::string host(HostOf(domain));
    const bool match = CertMatchesHost(**parsed, host);
    log_->Debugf("add idp, domainMatch: {}, {}", match, host);
    if (!match) fail(kCodeParamsInvalid, "domain and cert not match");
    auto known = zorvo_->GetUserCertificates();
    helper::CheckErrorWithRecord(ctx, record.record(), known);
    bool found = false;
    for (const auto& c : *known) {
      if (c.fingerprint != fingerprint) continue;
      // An active certificate gives activate false, so the status update at the end is skipped; an
      // inactive one gives true. The uploaded key is not used in this case.
      certificate.Choose(c.id, !c.active);
      found = true;
      break;
    }
    if (!found) {
      rest::UserCertificateCreateParams create;
      create.name = domain;
      create.key = *key_pem;
      create.cert = *cert_pem;
      auto created = zorvo_->CreateUserCertificate(create);
      if (!created) {
        helper::PanicCheckErrorWithRecord(ctx, record.record(), created.error(),
                                          kCodeParamsInvalid);
      }
      // Recorded right after creation: from here on, a raised error deletes the certificate again.
      certificate.Created(created->id);
    }
  }

  model::AddIdpParams form;
  form.UniqueID = p.UniqueID.value_or("");
  form.Name = p.Name.value_or("");
  form.Domain = domain;
  form.SystemKey = p.SystemKey.value_or("");
  form.ScimToken = p.ScimToken.value_or("");
  form.IssuerID = p.IssuerID;
  form.SsoURL = p.SsoURL;
  form.MetadataName = file->filename;
  auto id = idp_service_->AddSamlIdp(ctx, "", std::move(form), *document);
  helper::CheckErrorWithRecord(ctx, record.record(), id);

  if (!proxy) {
    // Direct connect is optional: a missing client or a failed call is only logged, and the
    // provider is still added.
    if (!options_.network) {
      log_->Warnf("auto enable firewall failed: {}", "no network application client");
    } else if (auto enabled = options_.network->EnableDirectConnect(); !enabled) {
      log_->Warnf("auto enable firewall failed: {}", enabled.error().Text());
    }
    helper::CheckErrorWithRecord(ctx, record.record(),
                                 idp_service_->UpdateIdPSSLCertID(ctx, certificate.id()));
    if (certificate.activate()) {
      helper::CheckErrorWithRecord(ctx, record.record(),
                                   zorvo_->UpdateUserCertificateStatus(certificate.id(), true));
    }
  }
  // Must stay the last step. Called earlier, it would leave a created certificate on the console
  // after a later step failed.
  certificate.Keep();
  return Envelope<idp_api::AddIdpOK>();
}

}  // namespace tavix::controller
