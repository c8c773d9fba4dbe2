// Directory entries as an LDAP search returns them, and the reads the
// directory connectors make on them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::model {

// One attribute of an entry: its name as the server spelled it, its values as
// text and the same values as raw bytes.
struct EntryAttribute {
  std::string Name;
  std::vector<std::string> Values;
  std::vector<std::string> ByteValues;
  bool operator==(const EntryAttribute&) const = default;
};

// The e-mail addresses and names of one entry ("mail", "givenName", "sn").
struct LDAPUser {
  std::vector<std::string> Email;
  std::vector<std::string> FirstName;
  std::vector<std::string> LastName;
  bool operator==(const LDAPUser&) const = default;
};

// One directory entry. Attribute names are matched exactly, case included;
// the first attribute with a name is the one read.
struct LDAPEntry {
  std::string DN;
  std::vector<EntryAttribute> Attributes;

  // Attribute name to its first text value (attributes without values left
  // out; a later attribute of the same name wins), plus "dn" with the DN.
  std::map<std::string, std::string> ToAttrs() const;
  // The same with lower-cased names.
  std::map<std::string, std::string> ToLowerKeyAttrs() const;
  void ClearByteValues();
  // The first attribute with the name, or null.
  const EntryAttribute* FindAttribute(std::string_view name) const;
  // Empty when the attribute is absent.
  std::vector<std::string> GetAttributeValues(std::string_view name) const;
  std::vector<std::string> GetAttributeByteValues(std::string_view name) const;
  // The text form of the first raw value (see GuidText); "no value for
  // <name>" when the attribute is absent or has no raw value.
  Result<std::string> GetAttributeGUID(std::string_view name) const;
  // The same, raising the error (errs::RaisedError) instead of returning it.
  std::string MustGetAttributeGUID(std::string_view name) const;
  bool HasAttribute(std::string_view name) const;
  const LDAPEntry& GetSource() const { return *this; }

  bool operator==(const LDAPEntry&) const = default;
};

// The Microsoft GUID text of a 16-byte value (first three groups
// little-endian, lower-case hexadecimal, hyphens after bytes 4, 6, 8 and
// 10); the empty text for a value of any other length.
std::string GuidText(std::string_view raw);

// The errors of a search that had to find exactly one entry; compare them
// with Error::Is.
const Error& DoesntExist();
const Error& TooManyEntries();

// A list of entries as a search returns them.
struct LDAPEntries {
  std::vector<LDAPEntry> Items;

  // A copy of the only entry; DoesntExist() or TooManyEntries() otherwise.
  Result<LDAPEntry> Single() const;
  // A copy of the entry at `index`, which must lie inside the list.
  LDAPEntry Get(size_t index) const { return Items.at(index); }
  void ClearByteValues();
  std::vector<LDAPUser> ToLdapUserList() const;

  size_t size() const { return Items.size(); }
  bool empty() const { return Items.empty(); }
  bool operator==(const LDAPEntries&) const = default;
};

}  // namespace tavix::model
