// The support dump: the service's diagnostic material (directory, identity
// provider and import state, masked, and its logs) written into a folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/db/database_service.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_api.h"
#include "http/system/system_service.h"
#include "idp/service/idp_service.h"
#include "importer/import_service.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"
#include "lib/mask/json_string_mask.h"

namespace tavix::system {

struct DumpSupportFilesParams {
  std::string Dir;  // the target folder
};

class DumpSupportFilesCommand {
 public:
  virtual ~DumpSupportFilesCommand() = default;
  // Runs every step; a failing step is logged and the next one runs. Fails
  // only, before any step, when the target is refused (see
  // IsAllowedDumpTarget).
  virtual Status Run(const Context& ctx, const DumpSupportFilesParams& params) = 0;
};

struct DumpSupportFilesOptions {
  // "path.log": copied into the target and handed to the system-information
  // script.
  std::string log_dir;
  // "path.static": holds "scripts/systeminfo.sh".
  std::string static_dir;
  // "path.workspace": the vault and the service's own files.
  std::string workspace_dir;
  // How long the system-information script may run.
  std::chrono::milliseconds script_timeout = std::chrono::minutes(5);
  // The console core, asked for the console's model.
  std::shared_ptr<rest::ZorvoAPI> zorvo;
};

DumpSupportFilesOptions DumpSupportFilesOptionsFromProps(const props::AppProps& props,
                                                         std::shared_ptr<rest::ZorvoAPI> zorvo);

// A dump target must be a clean absolute path (utils::IsCleanAbsolutePath)
// that neither lies in nor holds one of `protected_dirs` (empty entries are
// ignored), compared both as written and with symbolic links resolved.
bool IsAllowedDumpTarget(std::string_view target, const std::vector<std::string>& protected_dirs);

std::shared_ptr<DumpSupportFilesCommand> NewDumpSupportFilesCommand(
    log::LoggerPtr l, std::shared_ptr<cfgs::LocalConfigs> local_configs,
    std::shared_ptr<const mask::JsonDocumentMask> def_json_mask,
    std::shared_ptr<db::DatabaseService> database_service,
    std::shared_ptr<idp::IdpService> idp_service,
    std::shared_ptr<directory::DirectoryService> directory_service,
    std::shared_ptr<importer::ImportService> import_service,
    std::shared_ptr<directory::DirectoryImportService> directory_import_service,
    std::shared_ptr<SystemService> system_service, DumpSupportFilesOptions options);

}  // namespace tavix::system
