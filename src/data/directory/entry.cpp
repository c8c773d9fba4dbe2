/*
 * Reads values out of LDAP entries and converts them to maps, GUID text and user records. The
 * single-value and list getters go through FindAttribute, so they agree on which attribute a name
 * means, while the map conversions walk the attributes themselves. Text and raw bytes are kept
 * side by side, and GUIDs are read from the raw bytes, so they must be read before ClearByteValues
 * is called.
 */
#include "data/directory/entry.h"

#include <fmt/format.h>

#include <cstring>

#include "lib/errors/errs.h"
#include "lib/strings/ascii.h"
#include "lib/strings/uuid.h"

namespace tavix::model {

std::map<std::string, std::string> LDAPEntry::ToAttrs() const {
  std::map<std::string, std::string> out;
  for (const auto& a : Attributes) {
    if (!a.Values.empty()) out[a.Name] = a.Values.front();
  }
  // Set last, so the entry's DN replaces the value of an attribute that happens to be named "dn".
  out["dn"] = DN;
  return out;
}

std::map<std::string, std::string> LDAPEntry::ToLowerKeyAttrs() const {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : ToAttrs()) {
    // Names that differ only in case fall together here. The source map is in byte order, capitals
    // first, so "mail" overwrites "Mail", and the entry's own "dn" overwrites an attribute "DN".
    out[strings::AsciiLower(name)] = value;
  }
  return out;
}

void LDAPEntry::ClearByteValues() {
  for (auto& a : Attributes) a.ByteValues.clear();
}

const EntryAttribute* LDAPEntry::FindAttribute(std::string_view name) const {
  for (const auto& a : Attributes) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

std::vector<std::string> LDAPEntry::GetAttributeValues(std::string_view name) const {
  const auto* a = FindAttribute(name);
  return a != nullptr ? a->Values : std::vector<std::string>{};
}

std::vector<std::string> LDAPEntry::GetAttributeByteValues(std::string_view name) const {
  const auto* a = FindAttribute(name);
  return a != nullptr ? a->ByteValues : std::vector<std::string>{};
}

Result<std::string> LDAPEntry::GetAttributeGUID(std::string_view name) const {
  const auto* a = FindAttribute(name);
  if (a == nullptr || a->ByteValues.empty()) return Failf("no value for {}", name);
  return GuidText(a->ByteValues.front());
}

// Meant for callers that handle errors as exceptions; the raised error is the one GetAttributeGUID
// returned.
std::string LDAPEntry::MustGetAttributeGUID(std::string_view name) const {
  auto guid = GetAttributeGUID(name);
  if (!guid) throw errs::RaisedError(guid.error());
  return *guid;
}

bool LDAPEntry::HasAttribute(std::string_view name) const { return FindAttribute(name) != nullptr; }

std::string GuidText(std::string_view raw) {
  // The length check also keeps the copy below from reading past the end of a shorter value.
  if (raw.size() != 16) return {};
  strings::UuidBytes stored;
  std::memcpy(stored.data(), raw.data(), stored.size());
  // The stored bytes 78 56 34 12 at the front become the first group "12345678"; the last eight
  // bytes keep their order.
  return strings::UuidText(strings::SwapGuidOrder(stored));
}

const Error& DoesntExist() {
  // Created once on first use and kept for the life of the program, so the returned reference
  // stays valid.
  static const Error e = Error::New("DoesntExist");
  return e;
}

const Error& TooManyEntries() {
  static const Error e = Error::New("TooManyEntries");
  return e;
}

Result<LDAPEntry> LDAPEntries::Single() const {
  if (Items.empty()) return Fail(DoesntExist());
  if (Items.size() > 1) return Fail(TooManyEntries());
  return Items.front();
}

void LDAPEntries::ClearByteValues() {
  for (auto& e : Items) e.ClearByteValues();
}

std::vector<LDAPUser> LDAPEntries::ToLdapUserList() const {
  std::vector<LDAPUser> out;
  out.reserve(Items.size());
  for (const auto& e : Items) {
    // Each entry yields one user, even when it has none of the three attributes; the lists are
    // then empty.
    out.push_back(LDAPUser{e.GetAttributeValues("mail"), e.GetAttributeValues("givenName"),
                           e.GetAttributeValues("sn")});
  }
  return out;
}

}  // namespace tavix::model
