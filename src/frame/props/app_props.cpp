/*
 * Answers settings lookups from several layers: values set at run time, then environment
 * variables, then the properties file with its overrides merged in. InitAppPropsFromFile runs
 * InitFrom, then BindEnvs, which needs the file's values, and only then publishes the instance
 * through SetGlobal. After that the file and binding data are read without a lock, while run-time
 * values are guarded by mu_. The named accessors at the end go through the published instance and
 * give empty, zero or false when there is none.
 */
#include "frame/props/app_props.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/strings/ascii.h"
#include "lib/utils/file.h"

namespace tavix::props {
namespace {

// The properties file and its overrides are outside input: regular files of
// a bounded size only (a folder or a FIFO would read as empty or block).
constexpr utils::ReadLimits kPropsFileLimits{.max_bytes = 1 << 20, .regular_only = true};

std::mutex global_mu;
std::shared_ptr<AppProps> global_props;  // guarded by global_mu

// A variable that is set but empty counts as unset, so it cannot blank out a value from a lower
// layer.
std::optional<std::string> Env(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Keeps empty items: "a,,b" gives three, and an empty text gives one empty item rather than an
// empty list.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? text.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// Matches anywhere in the key, so "db.password_file" is masked too. The test is case-sensitive and
// relies on keys being stored in lower case.
bool IsSecretKey(std::string_view key) {
  return key.find("password") != key.npos || key.find("secret") != key.npos ||
         key.find("salt") != key.npos;
}

// The second name is itself a property, whose value names the environment variable. With
// "path.env.data=MY_DATA" in the file, path.data is read from MY_DATA.
constexpr std::pair<const char*, const char*> kPathBindings[] = {
    {"path.data", "path.env.data"}, {"path.workspace", "path.env.workspace"},
    {"path.log", "path.env.log"},   {"path.static", "path.env.static"},
    {"path.run", "path.env.run"},
};

}  // namespace

bool ParseBool(std::string_view text) { return text == "true" || text == "1"; }

// The whole text must be a number: "+5" gives 5, while "12x", " 5", a lone sign and a value
// outside the 64-bit range give 0. Callers therefore cannot tell a bad value from a real 0.
int64_t ParseInt(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return 0;
  }
  errno = 0;
  long long v = std::strtoll(std::string(text).c_str(), nullptr, 10);
  if (errno == ERANGE) return 0;
  return v;
}

Status AppPropsImpl::InitFrom(const std::string& path) {
  auto run = [&]() -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return Fail(Error::Wrapf(Error::New(std::strerror(errno)), "stat {} failed", path));
    }
    // The main file's extension also decides how the override files are parsed, whatever their own
    // names say.
    auto format = FormatForPath(path);
    if (!format) return Fail(format.error());
    std::string abs = std::filesystem::absolute(path).string();
    auto content = utils::ReadWholeFile(abs, kPropsFileLimits);
    if (!content) return Fail(content.error());
    if (auto parsed = ParseConfig(*format, *content, file_); !parsed) return parsed;
    auto it = file_.find("overrides");
    if (it == file_.end()) return Ok();
    // Split has copied the list before the loop changes file_, so an override that sets
    // "overrides" itself does not add files to this run. Files are merged in list order, and a
    // later one wins for a key both have.
    for (const std::string& item : Split(it->second, ',')) {
      if (item.empty()) continue;
      struct stat ost {};
      // An override file that cannot be found is skipped, but one that exists and cannot be read
      // or parsed fails the whole start.
      if (::stat(item.c_str(), &ost) != 0) continue;
      auto data = utils::ReadWholeFile(item, kPropsFileLimits);
      if (!data) return Fail(Error::Wrapf(data.error(), "read file {} failed", item));
      // An empty override file has nothing to merge, in any format.
      if (IsBlank(*data)) continue;
      if (auto merged = ParseConfig(*format, *data, file_); !merged) {
        return Fail(Error::Wrapf(merged.error(), "merge config failed {}", item));
      }
    }
    return Ok();
  };
  auto st = run();
  if (!st) return Fail(Error::Wrapf(st.error(), "init from {} failed", path));
  return Ok();
}

// Must run after InitFrom and before the instance is shared, as it writes members that Lookup
// reads without a lock.
void AppPropsImpl::BindEnvs() {
  for (const auto& [key, binding] : kPathBindings) {
    auto name = Lookup(binding);
    if (name && !name->empty()) binds_[key] = *name;
  }
  auto enable = Lookup("env.override.enable");
  env_override_ = enable && ParseBool(*enable);
  // The override may already be on here while the prefix is still empty, so the variable
  // ENV_OVERRIDE_PREFIX can supply the prefix.
  auto prefix = Lookup("env.override.prefix");
  env_prefix_ = prefix ? *prefix : "";
}

std::optional<std::string> AppPropsImpl::FileValue(const std::string& key) const {
  auto it = file_.find(key);
  if (it == file_.end()) return std::nullopt;
  return it->second;
}

// Expects a lower-case key, and the first layer that has a value wins.
std::optional<std::string> AppPropsImpl::Lookup(const std::string& key) const {
  {
    std::lock_guard lock(mu_);
    auto it = set_.find(key);
    if (it != set_.end()) return it->second;
  }
  // With the prefix "app", the key "path.data" is looked up as APP_PATH_DATA; without a prefix, as
  // PATH_DATA.
  if (env_override_) {
    std::string name;
    if (!env_prefix_.empty()) {
      for (char c : env_prefix_)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      name += "_";
    }
    for (char c : key) {
      name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (auto v = Env(name)) return v;
  }
  if (auto it = binds_.find(key); it != binds_.end()) {
    if (auto v = Env(it->second)) return v;
  }
  return FileValue(key);
}

std::string AppPropsImpl::GetString(std::string_view key) const {
  return Lookup(strings::AsciiLower(key)).value_or("");
}

bool AppPropsImpl::GetBool(std::string_view key) const { return ParseBool(GetString(key)); }

int64_t AppPropsImpl::GetInt(std::string_view key) const { return ParseInt(GetString(key)); }

bool AppPropsImpl::IsSet(std::string_view key) const {
  return Lookup(strings::AsciiLower(key)).has_value();
}

void AppPropsImpl::Set(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  set_[strings::AsciiLower(key)] = std::move(value);
}

std::string AppPropsImpl::Dump() const {
  std::set<std::string> keys;
  for (const auto& [k, v] : file_) keys.insert(k);
  for (const auto& [k, v] : binds_) keys.insert(k);
  {
    // The lock must end with this block: GetString below takes mu_ again through Lookup, and the
    // mutex is not recursive.
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : set_) keys.insert(k);
  }
  std::string out;
  for (const auto& k : keys) {
    out += k;
    out += "=";
    out += IsSecretKey(k) ? std::string("******") : GetString(k);
    out += "\n";
  }
  return out;
}

Result<std::shared_ptr<AppProps>> InitAppPropsFromFile(const std::string& path) {
  auto props = std::make_shared<AppPropsImpl>();
  if (auto st = props->InitFrom(path); !st) return Fail(st.error());
  props->BindEnvs();
  // Reached only on success, so a failed load leaves an earlier instance in place.
  SetGlobal(props);
  return std::shared_ptr<AppProps>(props);
}

std::shared_ptr<AppProps> Global() {
  std::lock_guard lock(global_mu);
  return global_props;
}

void SetGlobal(std::shared_ptr<AppProps> props) {
  std::lock_guard lock(global_mu);
  global_props = std::move(props);
}

namespace {
std::string GlobalString(std::string_view key) {
  // The local pointer keeps the instance alive even if SetGlobal replaces it during the call.
  auto p = Global();
  return p ? p->GetString(key) : "";
}
bool GlobalBool(std::string_view key) {
  auto p = Global();
  return p && p->GetBool(key);
}
}  // namespace

std::string GetDataDir() { return GlobalString("path.data"); }
std::string GetTmpDir() { return GetDataDir() + "/tmp"; }
std::string GetRestoreStatusFile() { return GetTmpDir() + "/.restore_status"; }
std::string GetLog() { return GlobalString("path.log"); }
std::string GetStatic() { return GlobalString("path.static"); }
int64_t GetHttpPort() { return ParseInt(GlobalString("port.http")); }
bool GetRedirectStdOutput() { return GlobalBool("log.redirect_std_output"); }
bool IsLogDebug() { return GlobalBool("log.debug"); }
bool IsDbEncrypted() { return GlobalBool("db.encrypted"); }
std::string GetQRVGOJsonRpcSocketPath() { return GlobalString("path.qrv_go.jsonrpc_sock"); }
bool IsIdpOrgCloudProxy() { return GlobalBool("idp.org_cloud_proxy.enable"); }

jsonrpc::LogOptions GetJsonRpcLogOptions(const AppProps& props) {
  jsonrpc::LogOptions o;
  o.enabled = props.GetBool("log.json_rpc_enable");
  o.target_methods = Split(props.GetString("log.json_rpc_target"), ',');
  o.excluded_methods = Split(props.GetString("log.json_rpc_exclude"), ',');
  o.output_type = static_cast<int>(ParseInt(props.GetString("log.json_rpc_output")));
  return o;
}

jsonrpc::LogOptions GetJsonRpcLogOptions() {
  auto props = Global();
  // Empty properties stand in for a missing instance, so logging comes out disabled and the output
  // type 0.
  if (!props) return GetJsonRpcLogOptions(AppPropsImpl());
  return GetJsonRpcLogOptions(*props);
}

}  // namespace tavix::props
