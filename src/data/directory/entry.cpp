#include "data/directory/entry.h"

#include <fmt/format.h>

#include "lib/errors/errs.h"

namespace tavix::model {

std::map<std::string, std::string> LDAPEntry::ToAttrs() const {
  std::map<std::string, std::string> out;
  for (const auto& a : Attributes) {
    if (!a.Values.empty()) out[a.Name] = a.Values.front();
  }
  out["dn"] = DN;
  return out;
}

std::map<std::string, std::string> LDAPEntry::ToLowerKeyAttrs() const {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : ToAttrs()) {
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[std::move(lower)] = value;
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

std::string LDAPEntry::MustGetAttributeGUID(std::string_view name) const {
  auto guid = GetAttributeGUID(name);
  if (!guid) throw errs::RaisedError(guid.error());
  return *guid;
}

bool LDAPEntry::HasAttribute(std::string_view name) const { return FindAttribute(name) != nullptr; }

std::string GuidText(std::string_view raw) {
  if (raw.size() != 16) return {};
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<unsigned char>(raw[kOrder[i]]);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

const Error& DoesntExist() {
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
    out.push_back(LDAPUser{e.GetAttributeValues("mail"), e.GetAttributeValues("givenName"),
                           e.GetAttributeValues("sn")});
  }
  return out;
}

}  // namespace tavix::model
