// Reads the "SAMLResponse" value of one sign-on: its issuer, its check against
// the stored identity provider, the identity it carries, and its record in the
// replay store. One parser per request; never shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "idp/saml/identity.h"
#include "idp/saml/replay_store.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"
#include "lib/saml/metadata.h"
#include "lib/saml/protocol.h"
#include "lib/saml/service_provider.h"

namespace tavix::idp::saml {

class ResponseParser {
 public:
  // `replay_store` outlives the parser; `clock` is the system clock when null.
  ResponseParser(std::string saml_response, log::LoggerPtr logger, ReplayStore& replay_store,
                 clock::ClockPtr clock);

  // This system's assertion consumer address and service-provider entity id
  // for the stored identity provider; set before ParseIdentity.
  void SetAcsURL(std::string url) { acs_url_ = std::move(url); }
  void SetSpEntityID(std::string id) { sp_entity_id_ = std::move(id); }

  // The decoded Response, decoded once; a failure is not kept.
  Result<::tavix::saml::Response> ParseResponse();
  // The text of the Response's own Issuer, as it stands.
  Result<std::string> GetIssuer();
  // The response checked against the metadata, once; a failure is not kept.
  Result<::tavix::saml::AssertionInfo> ParseAssertion(
      const ::tavix::saml::EntityDescriptor& metadata);
  // Reads the stored metadata XML, checks the response against it and builds
  // the identity.
  Result<SAMLIdentity> ParseIdentity(std::string_view metadata_xml);
  // Records the checked assertions, or refuses one already consumed.
  Status CheckReplay();

 private:
  const std::string saml_response_;
  const log::LoggerPtr logger_;
  ReplayStore& replay_store_;
  const clock::ClockPtr clock_;
  std::string acs_url_;
  std::string sp_entity_id_;
  std::optional<::tavix::saml::Response> response_;
  std::optional<::tavix::saml::AssertionInfo> assertion_info_;
};

ResponseParser NewResponseParser(std::string saml_response, log::LoggerPtr logger,
                                 ReplayStore& replay_store, clock::ClockPtr clock = nullptr);

}  // namespace tavix::idp::saml
