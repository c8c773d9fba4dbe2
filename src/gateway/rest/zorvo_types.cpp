#include "gateway/rest/zorvo_types.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavix::rest {

Status Read(const models::Any& v, Rfc3339Time& out, const models::ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Failf("cannot read {} into a time field", v.KindName());
  const std::string& text = v.AsString();
  if (!models::DateTime::IsRFC3339(text)) {
    return Failf("parsing time \"{}\" as RFC 3339: not an RFC 3339 time", text);
  }
  auto t = models::DateTime::Parse(text);
  if (!t) return Fail(t.error());
  out.value = *t;
  return Ok();
}

// Written back as the console core writes it: RFC 3339 with as many fraction
// digits as the time needs (none for whole seconds).
Status Write(models::JsonWriter& w, const Rfc3339Time& v) {
  std::string text = v.value.String();  // date "T" time ".mmm" zone
  std::string fraction;
  if (v.value.Nanos() > 0) {
    fraction = fmt::format(".{:09d}", v.value.Nanos());
    while (fraction.back() == '0') fraction.pop_back();
  }
  w.String(text.substr(0, 19) + fraction + text.substr(23));
  return Ok();
}

Status Read(const models::Any& v, InterfaceMap& out, const models::ReadContext& ctx) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Failf("cannot read {} into a map field", v.KindName());
  for (const auto& [name, list] : v.AsObject()) {
    auto& target = out.by_name[name];
    if (auto s = models::codec::Read(list, target, ctx); !s) {
      return Fail(Error::Wrapf(s.error(), "[{}]", name));
    }
  }
  return Ok();
}

Status Write(models::JsonWriter& w, const InterfaceMap& v) {
  w.Raw('{');
  bool first = true;
  for (const auto& [name, list] : v.by_name) {
    if (!first) w.Raw(',');
    first = false;
    w.Key(name);
    if (auto s = models::codec::Write(w, list); !s) return s;
  }
  w.Raw('}');
  return Ok();
}

bool IsPrimary(const std::optional<ConsoleGroupInfo>& info) {
  return info && info->role == "PRIMARY";
}
bool IsShadow(const std::optional<ConsoleGroupInfo>& info) {
  return info && info->role == "SHADOW";
}
bool IsInShadowMode(const std::optional<ConsoleGroupInfo>& info) {
  return IsShadow(info) || IsPrimary(info);
}
bool IsTakeover(const std::optional<ConsoleGroupInfo>& info) {
  return info &&
         (info->role_attributes.takeover_active || info->role_attributes.network_failed_over);
}
bool IsShadowTakeover(const std::optional<ConsoleGroupInfo>& info) {
  return IsShadow(info) && IsTakeover(info);
}
bool IsNotReady(const std::optional<ConsoleGroupInfo>& info) {
  return info && info->console_status == "notReady";
}
bool IsDisconnected(const std::optional<ConsoleGroupInfo>& info) {
  return info && info->role_attributes.connected_state == "DISCONNECTED";
}
bool IsConnected(const std::optional<ConsoleGroupInfo>& info) {
  return info && info->role_attributes.connected_state == "CONNECTED";
}

std::string ZorvoInfo::DefaultWanIp() const {
  std::string wan, wan2;
  for (const auto& w : wans) {
    if (w.type == "WAN") wan = w.ipv4;
    if (w.type == "WAN2") wan2 = w.ipv4;
  }
  return !wan.empty() ? wan : wan2;
}

std::string ZorvoInfo::DefaultLanIp() const {
  for (std::string_view prefix : {"br0", "br"}) {
    for (const auto& [name, addresses] : network.interfaces.by_name) {
      // Interfaces in name order; the first one with an address answers.
      if (name.starts_with(prefix) && !addresses.empty()) return addresses.front().address;
    }
  }
  return {};
}

bool ZorvoInfo::IsStrovanSeries() const {
  return std::find(strovan_models.begin(), strovan_models.end(), hardware.shortname) !=
         strovan_models.end();
}

}  // namespace tavix::rest
