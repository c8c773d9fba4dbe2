// The records of the console core's REST answers: device information, user
// certificates and the console's place in a console group. Each member is
// read with a fixed JSON type (another type fails the read); absent members
// and null keep their zero value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/apitypes/schema.h"

namespace tavix::rest {

// A time written as RFC 3339 text; other date forms fail the read.
struct Rfc3339Time {
  models::DateTime value;  // unset when absent
  bool operator==(const Rfc3339Time&) const = default;
};
// Rfc3339Time is a type of its own, so overload resolution picks this reader by the member's type.
// A member declared as plain models::DateTime would not come through here and would not be held to
// the RFC 3339 form.
Status Read(const models::Any& v, Rfc3339Time& out, const models::ReadContext& ctx);
Status Write(models::JsonWriter& w, const Rfc3339Time& v);

// The times use Rfc3339Time, so a date in another form fails the read instead of leaving the time
// unset. The flag and the version have no such third state: active == false and version == 0 are
// also what an absent member leaves.
struct UserCertificate {
  std::string id;
  std::string name;
  std::string key;  // the private key; never logged
  std::string cert;
  int64_t version = 0;
  bool active = false;
  std::string serial_number;
  std::string fingerprint;
  // subject, issuer and subject_alt_name are kept as generic JSON values, so their inner shape is
  // not checked here. Code that looks into them has to test the type it finds first.
  models::Any subject;
  models::Any issuer;
  models::Any subject_alt_name;
  Rfc3339Time valid_from;
  Rfc3339Time valid_to;
  Rfc3339Time created_at;
  Rfc3339Time updated_at;

  // The JSON names of this record are snake_case, while the console-group records below use
  // camelCase. A name that does not match the answer is not an error: it counts as absent and
  // leaves the zero value, so a typing slip here shows up only as an empty member.
  TAVIX_API_RECORD(UserCertificate, TAVIX_FIELD(id, "id"), TAVIX_FIELD(name, "name"),
                   TAVIX_FIELD(key, "key"), TAVIX_FIELD(cert, "cert"),
                   TAVIX_FIELD(version, "version"), TAVIX_FIELD(active, "active"),
                   TAVIX_FIELD(serial_number, "serial_number"),
                   TAVIX_FIELD(fingerprint, "fingerprint"), TAVIX_FIELD(subject, "subject"),
                   TAVIX_FIELD(issuer, "issuer"), TAVIX_FIELD(subject_alt_name, "subject_alt_name"),
                   TAVIX_FIELD(valid_from, "valid_from"), TAVIX_FIELD(valid_to, "valid_to"),
                   TAVIX_FIELD(created_at, "created_at"), TAVIX_FIELD(updated_at, "updated_at"));
};

// The three members share their JSON names with UserCertificate; the id, version, active flag and
// times have no place in a create request. key holds the private key here too, so this record must
// stay out of the logs as well.
struct UserCertificateCreateParams {
  std::string name;
  std::string key;
  std::string cert;
  TAVIX_API_RECORD(UserCertificateCreateParams, TAVIX_FIELD(name, "name"), TAVIX_FIELD(key, "key"),
                   TAVIX_FIELD(cert, "cert"));
};

// An unset time says that the answer gave none, while false in the three flags may mean either
// "sent as false" or "absent". Code that must tell these apart cannot do it from the flags.
struct RoleAttributes {
  std::string connected_state;
  Rfc3339Time connected_state_last_changed;
  Rfc3339Time adopted_at;
  bool is_syncing = false;
  Rfc3339Time last_sync_success_at;
  Rfc3339Time last_sync_failure_at;
  bool takeover_active = false;
  bool network_failed_over = false;
  // Equality covers each member, the sync times included. Two records that differ only in
  // last_sync_success_at are unequal, so a comparison meant to spot a change of role or state also
  // reports a mere new sync.
  bool operator==(const RoleAttributes&) const = default;
  TAVIX_API_RECORD(RoleAttributes, TAVIX_FIELD(connected_state, "connectedState"),
                   TAVIX_FIELD(connected_state_last_changed, "connectedStateLastChanged"),
                   TAVIX_FIELD(adopted_at, "adoptedAt"), TAVIX_FIELD(is_syncing, "isSyncing"),
                   TAVIX_FIELD(last_sync_success_at, "lastSyncSuccessAt"),
                   TAVIX_FIELD(last_sync_failure_at, "lastSyncFailureAt"),
                   TAVIX_FIELD(takeover_active, "takeoverActive"),
                   TAVIX_FIELD(network_failed_over, "networkFailedOver"));
};

// The console's place in its group as one record. role and console_status are plain text, so a
// value this code does not know is read without an error and has to be handled where it is
// compared.
struct ConsoleGroupInfo {
  std::string nca_id;
  int64_t sys_id = 0;
  std::string mac;
  std::string ip;
  std::string console_status;
  // This change time is an integer, whereas connected_state_last_changed in the role attributes is
  // RFC 3339 text. The two need a conversion before they can be compared, and 0 here may simply
  // mean that the member was absent.
  int64_t console_status_last_changed_at = 0;
  std::string shortname;
  std::string firmware_version;
  std::string role;
  RoleAttributes role_attributes;
  // The comparison goes down into role_attributes, so a difference in any of its times or flags
  // makes the whole records unequal.
  bool operator==(const ConsoleGroupInfo&) const = default;
  TAVIX_API_RECORD(ConsoleGroupInfo, TAVIX_FIELD(nca_id, "ncaId"), TAVIX_FIELD(sys_id, "sysId"),
                   TAVIX_FIELD(mac, "mac"), TAVIX_FIELD(ip, "ip"),
                   TAVIX_FIELD(console_status, "consoleStatus"),
                   TAVIX_FIELD(console_status_last_changed_at, "consoleStatusLastChangedAt"),
                   TAVIX_FIELD(shortname, "shortname"),
                   TAVIX_FIELD(firmware_version, "firmwareVersion"), TAVIX_FIELD(role, "role"),
                   TAVIX_FIELD(role_attributes, "roleAttributes"));
};

// The console-group predicates; each is false without a record.
bool IsPrimary(const std::optional<ConsoleGroupInfo>& info);
// Not the negation of IsPrimary: for std::nullopt both are false, so a console without a record is
// neither primary nor shadow.
bool IsShadow(const std::optional<ConsoleGroupInfo>& info);
bool IsInShadowMode(const std::optional<ConsoleGroupInfo>& info);
bool IsTakeover(const std::optional<ConsoleGroupInfo>& info);
bool IsShadowTakeover(const std::optional<ConsoleGroupInfo>& info);
bool IsNotReady(const std::optional<ConsoleGroupInfo>& info);
// Not the same as !IsConnected(info). With std::nullopt, IsDisconnected and IsConnected are both
// false, so !IsConnected(info) would be true for a console that has no group record at all.
bool IsDisconnected(const std::optional<ConsoleGroupInfo>& info);
bool IsConnected(const std::optional<ConsoleGroupInfo>& info);

// --- Device information -----------------------------------------------------

struct Hardware {
  std::string debian_codename;
  int64_t sysid = 0;
  // shortname is what GetDeviceType returns and what IsStrovanSeries looks for in strovan_models.
  // When the answer leaves it out it is "", and GetDeviceType returns that empty text without any
  // sign of an error.
  std::string name, shortname, subtype, reboot, upgrade, cpu_id, uuid, bom;
  int64_t hwrev = 0;
  std::string mac, serialno, qrid, firmware_version;
  // cpu_id is tied to the name "cpu.id", dot included. It has nothing to do with the "cpu" member
  // of ZorvoInfo, which is read into the Cpu record.
  TAVIX_API_RECORD(Hardware, TAVIX_FIELD(debian_codename, "debianCodename"),
                   TAVIX_FIELD(sysid, "sysid"), TAVIX_FIELD(name, "name"),
                   TAVIX_FIELD(shortname, "shortname"), TAVIX_FIELD(subtype, "subtype"),
                   TAVIX_FIELD(reboot, "reboot"), TAVIX_FIELD(upgrade, "upgrade"),
                   TAVIX_FIELD(cpu_id, "cpu.id"), TAVIX_FIELD(uuid, "uuid"),
                   TAVIX_FIELD(bom, "bom"), TAVIX_FIELD(hwrev, "hwrev"), TAVIX_FIELD(mac, "mac"),
                   TAVIX_FIELD(serialno, "serialno"), TAVIX_FIELD(qrid, "qrid"),
                   TAVIX_FIELD(firmware_version, "firmwareVersion"));
};

struct Wan {
  std::string interface;
  std::string ipv4;
  // Optional, so an absent or null "ipv6" stays distinct from an empty text. ipv4 has no such
  // distinction: both cases give "", which is also what DefaultWanIp returns when it finds no
  // entry.
  std::optional<std::string> ipv6;
  bool plugged = false;
  bool enabled = false;
  std::string type;
  int64_t port = 0;
  std::string mac;
  TAVIX_API_RECORD(Wan, TAVIX_FIELD(interface, "interface"), TAVIX_FIELD(ipv4, "ipv4"),
                   TAVIX_FIELD(ipv6, "ipv6"), TAVIX_FIELD(plugged, "plugged"),
                   TAVIX_FIELD(enabled, "enabled"), TAVIX_FIELD(type, "type"),
                   TAVIX_FIELD(port, "port"), TAVIX_FIELD(mac, "mac"));
};

struct NetworkAddress {
  // family is text like its neighbours, so an answer that sends it as a number fails the read.
  std::string address, netmask, family, mac;
  bool internal = false;
  std::string cidr;
  // Optional because 0 is a value that can be sent: a plain int64_t would make "scopeid": 0 look
  // the same as no scope id.
  std::optional<int64_t> scopeid;
  TAVIX_API_RECORD(NetworkAddress, TAVIX_FIELD(address, "address"), TAVIX_FIELD(netmask, "netmask"),
                   TAVIX_FIELD(family, "family"), TAVIX_FIELD(mac, "mac"),
                   TAVIX_FIELD(internal, "internal"), TAVIX_FIELD(cidr, "cidr"),
                   TAVIX_FIELD(scopeid, "scopeid"));
};

// Interface name to its addresses.
struct InterfaceMap {
  // The map iterates in byte order of the names, not in the order of the answer: "br0" comes
  // before "br10", and "br10" before "br2". The order of the addresses within one interface is
  // kept by the vector, which matters where the first address is wanted.
  std::map<std::string, std::vector<NetworkAddress>> by_name;
};
// The keys of this JSON object are interface names, known only once an answer arrives, so a fixed
// list of TAVIX_FIELD entries cannot describe it. That is why the map has its own Read and Write.
Status Read(const models::Any& v, InterfaceMap& out, const models::ReadContext& ctx);
Status Write(models::JsonWriter& w, const InterfaceMap& v);

struct AssociatedInterfaces {
  std::string switch0;
  TAVIX_API_RECORD(AssociatedInterfaces, TAVIX_FIELD(switch0, "switch0"));
};

struct Network {
  // DefaultLanIp searches these names by prefix, "br0" first and then "br". A change to how the
  // keys are stored, such as another spelling or case, would change which address it finds.
  InterfaceMap interfaces;
  AssociatedInterfaces associated_interfaces;
  TAVIX_API_RECORD(Network, TAVIX_FIELD(interfaces, "interfaces"),
                   TAVIX_FIELD(associated_interfaces, "associatedInterfaces"));
};

// Members of the device information that are read with fixed types but used
// by nothing.
struct Location {
  // The longitude is named lng because its JSON name, "long", is a C++ keyword and cannot name a
  // member. Absent coordinates read as 0, 0, which is also a valid position.
  double lat = 0, lng = 0;
  // Although nothing uses the value, its type still counts: a text in "radius" fails the read. The
  // same holds for the other typed members of this group of records.
  int64_t radius = 0;
  std::string text;
  TAVIX_API_RECORD(Location, TAVIX_FIELD(lat, "lat"), TAVIX_FIELD(lng, "long"),
                   TAVIX_FIELD(radius, "radius"), TAVIX_FIELD(text, "text"));
};
struct LcmSettings {
  bool enabled = false;
  std::string color;
  int64_t brightness = 0;
  TAVIX_API_RECORD(LcmSettings, TAVIX_FIELD(enabled, "enabled"), TAVIX_FIELD(color, "color"),
                   TAVIX_FIELD(brightness, "brightness"));
};
struct LedSettings {
  bool enabled = false;
  TAVIX_API_RECORD(LedSettings, TAVIX_FIELD(enabled, "enabled"));
};
struct NightMode {
  // 0 may be a sent minute or an absent member, so these two numbers alone do not tell whether a
  // night mode is configured.
  int64_t on_minute = 0, off_minute = 0;
  TAVIX_API_RECORD(NightMode, TAVIX_FIELD(on_minute, "onMinute"),
                   TAVIX_FIELD(off_minute, "offMinute"));
};
struct FirmwareDownload {
  int64_t progress = 0;
  std::string state;
  TAVIX_API_RECORD(FirmwareDownload, TAVIX_FIELD(progress, "progress"),
                   TAVIX_FIELD(state, "state"));
};
struct Memory {
  // total is 0 when the answer leaves it out, so a share of used memory needs a check before the
  // division. All three are integers: 1 / 4 gives 0, so convert to double first.
  int64_t free = 0, total = 0, available = 0;
  TAVIX_API_RECORD(Memory, TAVIX_FIELD(free, "free"), TAVIX_FIELD(total, "total"),
                   TAVIX_FIELD(available, "available"));
};
struct PortStatus {
  std::string type;
  // Kept as a generic JSON value, so a number and a text are both accepted; a fixed type would
  // fail the read for one of them.
  models::Any id;
  std::string mac;
  bool enabled = false, plugged = false;
  TAVIX_API_RECORD(PortStatus, TAVIX_FIELD(type, "type"), TAVIX_FIELD(id, "id"),
                   TAVIX_FIELD(mac, "mac"), TAVIX_FIELD(enabled, "enabled"),
                   TAVIX_FIELD(plugged, "plugged"));
};
struct Ports {
  // 0 is the value of a port the answer did not name, so it must not be taken for a port to
  // connect to.
  int64_t https = 0, grpc = 0, ipc = 0, stackable = 0, console_group = 0;
  TAVIX_API_RECORD(Ports, TAVIX_FIELD(https, "https"), TAVIX_FIELD(grpc, "grpc"),
                   TAVIX_FIELD(ipc, "ipc"), TAVIX_FIELD(stackable, "stackable"),
                   TAVIX_FIELD(console_group, "consoleGroup"));
};
struct UpdateSchedule {
  std::string frequency;
  int64_t hour = 0, day = 0;
  TAVIX_API_RECORD(UpdateSchedule, TAVIX_FIELD(frequency, "frequency"), TAVIX_FIELD(hour, "hour"),
                   TAVIX_FIELD(day, "day"));
};
struct IspInfo {
  std::string name, country, city;
  TAVIX_API_RECORD(IspInfo, TAVIX_FIELD(name, "name"), TAVIX_FIELD(country, "country"),
                   TAVIX_FIELD(city, "city"));
};
struct Cpu {
  std::string model;
  double currentload = 0, temperature = 0;
  TAVIX_API_RECORD(Cpu, TAVIX_FIELD(model, "model"), TAVIX_FIELD(currentload, "currentload"),
                   TAVIX_FIELD(temperature, "temperature"));
};
// ZorvoInfo holds this record both in a list and as a single member. port_idx is 0 when absent, so
// it cannot show by itself that a port was sent.
struct SfpPort {
  std::string associated_iface_id;
  int64_t port_idx = 0;
  bool auto_nego = false;
  std::string link_speed;
  std::vector<std::string> link_speed_supported_values;
  TAVIX_API_RECORD(SfpPort, TAVIX_FIELD(associated_iface_id, "associatedIfaceId"),
                   TAVIX_FIELD(port_idx, "portIdx"), TAVIX_FIELD(auto_nego, "autoNego"),
                   TAVIX_FIELD(link_speed, "linkSpeed"),
                   TAVIX_FIELD(link_speed_supported_values, "linkSpeedSupportedValues"));
};

// The nested records are plain members, not optionals: an absent object in the answer gives a
// record of zero values, and callers cannot tell it from one sent with those values. The methods
// work on the members as they stand. Since strovan_models is filled after the read,
// IsStrovanSeries has an empty list to search, and so is false for any model, until the client has
// set it.
struct ZorvoInfo {
  Hardware hardware;
  // The order of this list counts. With the entries "WAN", "WAN2", "WAN", DefaultWanIp takes the
  // third, so sorting or merging the list can change the address it returns.
  std::vector<Wan> wans;
  Network network;

  std::string anonymous_device_id;
  bool is_internal_user = false, is_setup = false;
  Location location;
  std::string name, timezone, send_diagnostics;
  bool auto_backup_enabled = false, internet_required = false;
  LcmSettings lcm_settings;
  LedSettings led_settings;
  NightMode night_mode;
  models::Any owner;
  std::string setup_device_id, anonymous_network_application_id, setup_type;
  models::Any setup_duration;
  // A number here, but text in isp_info.country; the two cannot be compared or swapped.
  int64_t country = 0;
  bool ssh = false;
  std::string email_service_provider, active_cert_id, device_id;
  models::Any features;
  FirmwareDownload firmware_download;
  std::string hostname, ip;
  models::Any latest_update;
  int64_t latest_update_check = 0;
  models::Any led_status;
  std::string mac;
  Memory memory;
  int64_t now = 0;
  std::vector<PortStatus> port_status;
  Ports ports;
  // The elements are generic JSON values, so each entry may have its own shape and has to be
  // checked where it is used.
  std::vector<models::Any> storage;
  std::string zorvo_version;
  UpdateSchedule update_schedule;
  double uptime = 0;
  IspInfo isp_info;
  Cpu cpu;
  bool sfp_aggregation = false, is_lutron_system_detected = false;
  // The list and the single sfp_wan_port are separate JSON members and are read independently.
  // Filling one does not fill the other, and neither is checked against the other.
  std::vector<SfpPort> sfp_wan_ports;
  SfpPort sfp_wan_port;
  bool has_internet = false;
  std::string public_ip;
  bool is_stacked = false;
  std::string release_channel;

  // The model codes of the storage consoles; set by the client from its
  // settings, not read from the answer.
  std::vector<std::string> strovan_models;
  // Counts the members that have no TAVIX_FIELD entry in the list below. Adding another client-set
  // member makes this 2; adding a member together with its entry leaves it at 1.
  static constexpr size_t kMembersNotInJson = 1;  // strovan_models

  // The "ipv4" of the last "WAN" entry, else of the last "WAN2" entry, else "".
  std::string DefaultWanIp() const;
  // The first address of the interfaces named "br0...", else of those named
  // "br...", else "".
  std::string DefaultLanIp() const;
  // The console's model code.
  std::string GetDeviceType() const { return hardware.shortname; }
  // Whether the model code is one of `strovan_models`.
  bool IsStrovanSeries() const;

  // The JSON names cannot be derived from the member names: most are camelCase, but
  // "anonymous_device_id", "setup_device_id", "anonymous_network_application_id" and
  // "zorvo_version" keep their underscores. Check the name in the answer when adding an entry, as
  // a wrong one leaves the member at its zero value.
  TAVIX_API_RECORD(
      ZorvoInfo, TAVIX_FIELD(hardware, "hardware"), TAVIX_FIELD(wans, "wans"),
      TAVIX_FIELD(network, "network"), TAVIX_FIELD(anonymous_device_id, "anonymous_device_id"),
      TAVIX_FIELD(is_internal_user, "isInternalUser"), TAVIX_FIELD(is_setup, "isSetup"),
      TAVIX_FIELD(location, "location"), TAVIX_FIELD(name, "name"),
      TAVIX_FIELD(timezone, "timezone"), TAVIX_FIELD(send_diagnostics, "sendDiagnostics"),
      TAVIX_FIELD(auto_backup_enabled, "autoBackupEnabled"),
      TAVIX_FIELD(internet_required, "internetRequired"), TAVIX_FIELD(lcm_settings, "lcmSettings"),
      TAVIX_FIELD(led_settings, "ledSettings"), TAVIX_FIELD(night_mode, "nightMode"),
      TAVIX_FIELD(owner, "owner"), TAVIX_FIELD(setup_device_id, "setup_device_id"),
      TAVIX_FIELD(anonymous_network_application_id, "anonymous_network_application_id"),
      TAVIX_FIELD(setup_type, "setupType"), TAVIX_FIELD(setup_duration, "setupDuration"),
      TAVIX_FIELD(country, "country"), TAVIX_FIELD(ssh, "ssh"),
      TAVIX_FIELD(email_service_provider, "emailServiceProvider"),
      TAVIX_FIELD(active_cert_id, "activeCertId"), TAVIX_FIELD(device_id, "deviceId"),
      TAVIX_FIELD(features, "features"), TAVIX_FIELD(firmware_download, "firmwareDownload"),
      TAVIX_FIELD(hostname, "hostname"), TAVIX_FIELD(ip, "ip"),
      TAVIX_FIELD(latest_update, "latestUpdate"),
      TAVIX_FIELD(latest_update_check, "latestUpdateCheck"), TAVIX_FIELD(led_status, "ledStatus"),
      TAVIX_FIELD(mac, "mac"), TAVIX_FIELD(memory, "memory"), TAVIX_FIELD(now, "now"),
      TAVIX_FIELD(port_status, "portStatus"), TAVIX_FIELD(ports, "ports"),
      TAVIX_FIELD(storage, "storage"), TAVIX_FIELD(zorvo_version, "zorvo_version"),
      TAVIX_FIELD(update_schedule, "updateSchedule"), TAVIX_FIELD(uptime, "uptime"),
      TAVIX_FIELD(isp_info, "ispInfo"), TAVIX_FIELD(cpu, "cpu"),
      TAVIX_FIELD(sfp_aggregation, "sfpAggregation"),
      TAVIX_FIELD(is_lutron_system_detected, "isLutronSystemDetected"),
      TAVIX_FIELD(sfp_wan_ports, "sfpWanPorts"), TAVIX_FIELD(sfp_wan_port, "sfpWanPort"),
      TAVIX_FIELD(has_internet, "hasInternet"), TAVIX_FIELD(public_ip, "publicIp"),
      TAVIX_FIELD(is_stacked, "isStacked"), TAVIX_FIELD(release_channel, "releaseChannel"));
};

}  // namespace tavix::rest
