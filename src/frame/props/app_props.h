// The static settings of the process: the properties file named on the
// command line, override files merged over it, and environment variables.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frame/props/config_reader.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/log_options.h"

namespace tavix::props {

class AppProps {
 public:
  virtual ~AppProps() = default;
  // Every known key in ascending order, "key=value\n" each; secrets masked.
  virtual std::string Dump() const = 0;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual int64_t GetInt(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

class AppPropsImpl : public AppProps {
 public:
  // Reads the file and merges its override files.
  Status InitFrom(const std::string& path);
  // Binds the path keys to their variables and switches on the general
  // environment override when asked.
  void BindEnvs();

  std::string Dump() const override;
  bool GetBool(std::string_view key) const override;
  int64_t GetInt(std::string_view key) const override;
  std::string GetString(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;

 private:
  // The value and whether any source has one.
  std::optional<std::string> Lookup(const std::string& key) const;
  std::optional<std::string> FileValue(const std::string& key) const;

  FlatConfig file_;                           // written only while building
  std::map<std::string, std::string> binds_;  // path key -> variable name
  bool env_override_ = false;
  std::string env_prefix_;
  mutable std::mutex mu_;  // guards set_
  std::map<std::string, std::string> set_;
};

// Builds the properties from `path`, applies the environment bindings and
// stores the instance process-wide.
Result<std::shared_ptr<AppProps>> InitAppPropsFromFile(const std::string& path);

// The process-wide instance; null before InitAppPropsFromFile succeeded.
std::shared_ptr<AppProps> Global();
void SetGlobal(std::shared_ptr<AppProps> props);

// Text to boolean and integer as the properties read them: only "true",
// "false", "1" and "0" are booleans, only decimal numbers are integers.
bool ParseBool(std::string_view text);
int64_t ParseInt(std::string_view text);

// Named accessors through the process-wide instance.
std::string GetDataDir();
std::string GetTmpDir();
std::string GetRestoreStatusFile();
std::string GetLog();
std::string GetStatic();
int64_t GetHttpPort();
bool GetRedirectStdOutput();
bool IsLogDebug();
bool IsDbEncrypted();
std::string GetQRVGOJsonRpcSocketPath();
bool IsIdpOrgCloudProxy();
jsonrpc::LogOptions GetJsonRpcLogOptions();
// The same from the given properties.
jsonrpc::LogOptions GetJsonRpcLogOptions(const AppProps& props);

}  // namespace tavix::props
