/*
 * Fills the identity-provider and SAML forms from HTTP form fields. Each read helper leaves its
 * target alone when the field is absent, so the defaults of the struct decide what a missing field
 * means. Text is copied as it is, while numbers and flags are parsed and can fail the whole form.
 */
#include "data/directory/forms.h"

#include <charconv>

namespace tavix::model {
namespace {

// The map's transparent comparison allows the lookup by string_view without building a string. The
// pointer is valid only while the map keeps the field.
const std::string* FindField(const FormFields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// A field that is present but empty does overwrite the target.
void ReadText(const FormFields& fields, std::string_view name, std::string& out) {
  if (const auto* v = FindField(fields, name)) out = *v;
}

Status ReadInt(const FormFields& fields, std::string_view name, int64_t& out) {
  const auto* v = FindField(fields, name);
  // An empty number counts as absent, not as an error.
  if (v == nullptr || v->empty()) return Ok();
  auto r = std::from_chars(v->data(), v->data() + v->size(), out);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 and only the end
  // check rejects it. A leading space or plus sign and a value beyond 64 bits fail too.
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
    return Failf("invalid value of form field {}", name);
  }
  return Ok();
}

Status ReadBool(const FormFields& fields, std::string_view name, bool& out) {
  const auto* v = FindField(fields, name);
  if (v == nullptr || v->empty()) return Ok();
  // Only these exact spellings are accepted; "yes" or "tRUE" is an error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (*v == t) return out = true, Ok();
  }
  for (auto f : kFalse) {
    if (*v == f) return out = false, Ok();
  }
  return Failf("invalid value of form field {}", name);
}

}  // namespace

Result<AddIdpParams> AddIdpParams::FromForm(const FormFields& fields) {
  AddIdpParams p;
  ReadText(fields, "unique_id", p.UniqueID);
  ReadText(fields, "name", p.Name);
  ReadText(fields, "domain", p.Domain);
  ReadText(fields, "system_key", p.SystemKey);
  // These two are optional: an absent field stays unset, while an empty one is set to the empty
  // text, so the two cases can be told apart.
  if (const auto* v = FindField(fields, "issuer_id")) p.IssuerID = *v;
  if (const auto* v = FindField(fields, "sso_url")) p.SsoURL = *v;
  ReadText(fields, "metadata_name", p.MetadataName);
  // The first field that fails ends the reading, and the partly filled form is dropped.
  if (auto s = ReadInt(fields, "status", p.Status); !s) return Fail(s.error());
  if (auto s = ReadInt(fields, "auto_assign_resource", p.AutoAssignResource); !s) {
    return Fail(s.error());
  }
  ReadText(fields, "scim_token", p.ScimToken);
  if (auto s = ReadBool(fields, "renew_token", p.RenewToken); !s) return Fail(s.error());
  ReadText(fields, "entity_id", p.EntityID);
  return p;
}

// Cannot fail: an absent field leaves its text empty, and the caller has to check for that.
SAMLResponse SAMLResponse::FromForm(const FormFields& fields) {
  SAMLResponse r;
  ReadText(fields, "SAMLResponse", r.Response);
  ReadText(fields, "RelayState", r.RelayState);
  return r;
}

}  // namespace tavix::model
