// Users and groups of a Microsoft Entra ID directory, read through Graph
// with the client-secret credential kept in the directory settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/directory/registration.h"
#include "data/directory/users.h"
#include "frame/cfgs/local_configs.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/graph/graph.h"
#include "lib/log/logger.h"

namespace tavix::directory {

inline constexpr std::string_view kCodeBindAuthFailed = "CODE_DIRECTORY_BIND_AUTH_FAILED";
inline constexpr std::string_view kCodeParamsInvalid = "CODE_DIRECTORY_PARAMS_INVALID";
inline constexpr std::string_view kCodeEntraInvalidClient = "CODE_DIRECTORY_U_ENTRA_INVALID_CLIENT";
inline constexpr std::string_view kCodeEntraInvalidTenant = "CODE_DIRECTORY_U_ENTRA_INVALID_TENANT";
inline constexpr std::string_view kCodeEntraBadRequest = "CODE_DIRECTORY_U_ENTRA_BAD_REQUEST";
inline constexpr std::string_view kCodeEntraForbidden = "CODE_DIRECTORY_U_ENTRA_FORBIDDEN";
inline constexpr std::string_view kCodeEntraNotFound = "CODE_DIRECTORY_U_ENTRA_NOT_FOUND";
inline constexpr std::string_view kCodeEntraTooManyRequests =
    "CODE_DIRECTORY_U_ENTRA_TOO_MANY_REQUESTS";
inline constexpr std::string_view kCodeEntraInternalError = "CODE_DIRECTORY_U_ENTRA_INTERNAL_ERROR";
inline constexpr std::string_view kCodeEntraApiError = "CODE_DIRECTORY_U_ENTRA_API_ERROR";

struct EntraGroupPage {
  std::vector<model::ThirdPartGroup> groups;
  int64_t total = 0;
};
struct EntraUserPage {
  std::vector<model::EntraUser> users;
  int64_t total = 0;
};

class EntraService {
 public:
  virtual ~EntraService() = default;
  // Forgets the credential; the next call reads the stored settings again.
  virtual void Clear() = 0;
  virtual Result<std::unique_ptr<graph::Client>> GetEntraClient(const Context& ctx) = 0;
  virtual Result<std::vector<model::EntraUser>> ListAllUsers(const Context& ctx) = 0;
  // The direct user members of the groups, each once with every group id.
  virtual Result<std::vector<model::EntraUser>> ListGroupMembers(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<model::ThirdPartGroup>> ListGroups(
      const Context& ctx, bool all, const std::vector<std::string>& ids) = 0;
  // Pages count from 1.
  virtual Result<EntraGroupPage> ListGroupsByPage(const Context& ctx,
                                                  const std::optional<std::string>& search,
                                                  int page, int size) = 0;
  // User id to the ids of its groups, in the order of `ids`.
  virtual Result<std::map<std::string, std::vector<std::string>>> ListUserGroupsMap(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<EntraUserPage> ListUsersByPage(const Context& ctx,
                                                const std::optional<std::string>& search, int page,
                                                int size) = 0;
};

struct EntraOptions {
  graph::Endpoints endpoints;  // the public identity platform and Graph by default
  clock::ClockPtr clock;       // the system clock by default
};

// `logger` is the service's own ("Default-entra").
std::shared_ptr<EntraService> NewEntraService(std::shared_ptr<cfgs::LocalConfigs> configs,
                                              log::LoggerPtr logger, EntraOptions options = {});

// Maps an error of Graph or of the sign-in to the directory's coded errors.
std::optional<Error> WarpEntraIDError(const std::optional<Error>& err);

// Tries candidate settings before they are stored.
using EntraConfigChecker = std::function<Status(const Context& ctx, log::LoggerPtr logger,
                                                const model::EntraIDConfig& config)>;
EntraConfigChecker GetEntraConfigChecker(EntraOptions options = {});

}  // namespace tavix::directory
