/*
 * Keeps an identity provider's token and its hash in step, translates its system key to an LDAP
 * implementation, and maps the record to its columns. SetApiKey() derives the hash through the
 * free ApiKeyHash(), so hashing a presented token with that function gives a value comparable to
 * the stored one. The column table is built once, on first use.
 */
#include "data/po/idp_po.h"

#include "data/define/enums.h"
#include "lib/utils/digest.h"

namespace tavix::po {

std::string ApiKeyHash(std::string_view token) { return utils::Sha256String(token); }

// Set the token through here: assigning ApiKey alone would leave the hash of the previous token
// behind.
void IdpPO::SetApiKey(std::string_view token) {
  ApiKey = db::CipherText{std::string(token)};
  // The po:: prefix is required, since the bare name means the data member inside this class.
  ApiKeyHash = po::ApiKeyHash(token);
}

// Matches exactly, including case: "google" gives the Google LDAP constant, while "Google" or
// another key gives an empty string.
std::string IdpPO::TransferSystemKeyToLdapImpl() const {
  if (SystemKey == "google") return std::string(define::kLdapImplGoogleLdap);
  if (SystemKey == "office365") return std::string(define::kLdapImplEntraID);
  return {};
}

const Table<IdpPO>& IdpTable() {
  using R = IdpPO;
  static const Table<R> t = [] {
    constexpr bool kOmit = true;
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id", kOmit}));
    cols.push_back(Col<&R::Name, R>("name", {"name"}));
    cols.push_back(Col<&R::Status, R>("status", {"status", kOmit}));
    cols.push_back(Col<&R::ProvisionType, R>("provision_type", {"provision_type"}));
    cols.push_back(Col<&R::Domain, R>("domain", {"domain"}));
    cols.push_back(Col<&R::CertID, R>("cert_id", {"cert_id", kOmit}));
    cols.push_back(Col<&R::SystemKey, R>("system_key", {"system_key", kOmit}));
    cols.push_back(Col<&R::Protocol, R>("protocol", {"protocol", kOmit}));
    cols.push_back(
        Col<&R::NameIDMatchAgainst, R>("name_id_match_against", {"name_id_match_against", kOmit}));
    cols.push_back(
        Col<&R::IfNoMatchesFound, R>("if_no_matches_found", {"if_no_matches_found", kOmit}));
    cols.push_back(Col<&R::SpCertificate, R>("sp_certificate", {"sp_certificate"}));
    // The private key and the token are secrets: never part of the JSON form.
    cols.push_back(Col<&R::SpKey, R>("sp_key", {}));
    cols.push_back(Col<&R::IssuerID, R>("issuer_id", {"issuer_id", kOmit}));
    cols.push_back(Col<&R::SsoURL, R>("sso_url", {"sso_url", kOmit}));
    cols.push_back(Col<&R::MetadataName, R>("metadata_name", {"metadata_name", kOmit}));
    cols.push_back(Col<&R::Metadata, R>("metadata", {"metadata"}));
    cols.push_back(Col<&R::EntityID, R>("entity_id", {"entity_id"}));
    cols.push_back(Col<&R::ActorID, R>("actor_id", {"actor_id", kOmit}));
    // The empty braces leave out only the JSON key; the column itself stays in the table.
    cols.push_back(Col<&R::ApiKey, R>("api_key", {}));
    cols.push_back(Col<&R::ApiKeyHash, R>("api_key_hash", {"api_key_hash", kOmit}));
    cols.push_back(
        Col<&R::AutoAssignResource, R>("auto_assign_resource", {"auto_assign_resource", kOmit}));
    cols.push_back(Col<&R::LastSyncTime, R>("last_sync_time", {"last_sync_time", kOmit}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
