/*
 * Writes the console's support files into a folder the caller names, as a fixed series of
 * independent steps. Run checks the folder against the protected ones, makes its "info" subfolder
 * and passes each step through SafeDo, so a step that fails or throws does not stop those after
 * it. Most steps fetch a record from a service, turn it into JSON, mask it and replace one file in
 * the info folder. Once the folder is accepted, the result of Run says nothing about how the steps
 * fared.
 */
#include "http/system/dump_support_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "data/apitypes/envelopes.h"
#include "data/po/import_record_po.h"
#include "data/po/model_json.h"
#include "directory/codes.h"
#include "http/system/dump_records.h"
#include "http/system/thread_listing.h"
#include "lib/errors/errs.h"
#include "lib/utils/command.h"
#include "lib/utils/copy.h"
#include "lib/utils/file.h"
#include "lib/utils/safe_path.h"

namespace tavix::system {
namespace {

namespace fs = std::filesystem;

// Octal permissions: the owner may read and write, everyone else may only read. The folder's mode
// adds the search bit, without which nobody could open the files inside it.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kInfoDirMode = 0755;

// Works on the text alone, without touching the disk: "/a/./b//../c/" becomes "/a/c". Trailing
// slashes go so that two spellings of a folder compare equal, and the size test keeps the root "/"
// from becoming empty.
std::string Normal(std::string_view path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The path with its links resolved as far as it exists; as written when that
// fails.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  // Resolves the part that exists and appends the rest, so a target that has yet to be made still
  // works: with "/x" a link to "/y", "/x/new" gives "/y/new".
  fs::path r = fs::weakly_canonical(path, ec);
  return ec ? path : Normal(r.string());
}

// Tests both directions, because a dump folder that contains a protected folder is as unwelcome as
// one that lies inside it.
bool Overlap(std::string_view a, std::string_view b) {
  return utils::IsAtOrUnder(a, b) || utils::IsAtOrUnder(b, a);
}

// Dir is the folder the caller asked for and receives the copied logs; infoDir is its "info"
// subfolder and receives the files the other steps write.
struct StepParams {
  std::string Dir;
  std::string infoDir;
};

// The name is only a view, so its text must outlive the step; Run passes string literals.
struct Step {
  std::string_view name;
  std::function<Status(const Context&, const StepParams&)> fn;
};

// Runs the step; what it returns is not used (it logs its own failures),
// and whatever it throws is printed and swallowed.
void SafeDo(const Step& step, const Context& ctx, const StepParams& params) {
  // Prints to standard output, not to the logger, and flushes so that the line is out before the
  // next step starts.
  auto recovered = [&](std::string_view what) {
    std::string line =
        fmt::format("Recovered in step {}: {}, stack: {}\n", step.name, what, CaptureStack(1));
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
  // RaisedError is caught first so that its error's own text is printed, even should the type
  // derive from std::exception.
  try {
    (void)step.fn(ctx, params);
  } catch (const errs::RaisedError& e) {
    recovered(e.error().Text());
  } catch (const std::exception& e) {
    recovered(e.what());
  } catch (...) {
    recovered("unknown exception");
  }
}

// Its own fields do not change after construction; what belongs to a single run travels in
// StepParams and in locals.
class dumpSupportFilesCommand : public DumpSupportFilesCommand {
 public:
  dumpSupportFilesCommand(log::LoggerPtr l, std::shared_ptr<cfgs::LocalConfigs> local_configs,
                          std::shared_ptr<const mask::JsonDocumentMask> def_json_mask,
                          std::shared_ptr<db::DatabaseService> database_service,
                          std::shared_ptr<idp::IdpService> idp_service,
                          std::shared_ptr<directory::DirectoryService> directory_service,
                          std::shared_ptr<importer::ImportService> import_service,
                          std::shared_ptr<directory::DirectoryImportService> directory_import,
                          std::shared_ptr<SystemService> system_service,
                          DumpSupportFilesOptions options)
      : l_(std::move(l)),
        localConfigs_(std::move(local_configs)),
        defJsonMask_(std::move(def_json_mask)),
        idpConfigsMask_(mask::NewJsonStringMask({"unique_id", "name", "domain", "system_key"})),
        databaseService_(std::move(database_service)),
        idpService_(std::move(idp_service)),
        directoryService_(std::move(directory_service)),
        importService_(std::move(import_service)),
        directoryImportService_(std::move(directory_import)),
        SystemService_(std::move(system_service)),
        options_(std::move(options)) {}

  // Returns an error for a refused folder and otherwise Ok, so a caller that needs to know which
  // steps worked must look at the log or at the files.
  Status Run(const Context& ctx, const DumpSupportFilesParams& params) override {
    // Must come before MkdirAll, the first write to the disk.
    if (!IsAllowedDumpTarget(params.Dir,
                             {options_.log_dir, options_.workspace_dir, options_.static_dir})) {
      l_->Warnf("dumpSupportFiles refused dir: {}", params.Dir);
      return Fail("the dump folder is not allowed");
    }
    l_->Infof("dumpSupportFiles to dir: {}", params.Dir);
    StepParams p{params.Dir, (fs::path(params.Dir) / "info").string()};
    // A failure here does not end the run: the log copy writes to Dir itself, and each step that
    // needs the info folder fails on its own.
    if (auto made = utils::MkdirAll(p.infoDir, kInfoDirMode); !made) {
      l_->Warnf("make info dir {} failed, {}", p.infoDir, made.error());
    }
    // Steps run one after another in this order. The script is given the log folder and runs
    // before copyRuntimeLogsToDir, so anything it leaves there is in place when that folder is
    // copied.
    const Step steps[] = {
        {"dumpViaSystemInfoBashScript",
         Bind(&dumpSupportFilesCommand::dumpViaSystemInfoBashScript)},
        {"dumpRoutine", Bind(&dumpSupportFilesCommand::dumpRoutine)},
        {"dumpSystemStatus", Bind(&dumpSupportFilesCommand::dumpSystemStatus)},
        {"dumpLdapImportRules", Bind(&dumpSupportFilesCommand::dumpLdapImportRules)},
        {"dumpLdapConfigs", Bind(&dumpSupportFilesCommand::dumpLdapConfigs)},
        {"dumpIdpDetail", Bind(&dumpSupportFilesCommand::dumpIdpDetail)},
        {"dumpIdpSsoIdentityProviders",
         Bind(&dumpSupportFilesCommand::dumpIdpSsoIdentityProviders)},
        {"dumpIdpConfigs", Bind(&dumpSupportFilesCommand::dumpIdpConfigs)},
        {"dumpHealth", Bind(&dumpSupportFilesCommand::dumpHealth)},
        {"copyRuntimeLogsToDir", Bind(&dumpSupportFilesCommand::copyRuntimeLogsToDir)},
        {"dumpLatestImportRecord", Bind(&dumpSupportFilesCommand::dumpLatestImportRecord)},
    };
    for (const auto& step : steps) SafeDo(step, ctx, p);
    return Ok();
  }

 private:
  using StepMethod = Status (dumpSupportFilesCommand::*)(const Context&, const StepParams&);
  // The returned function holds a bare pointer to this command and must not outlive it; Run keeps
  // such functions only for the length of the call.
  std::function<Status(const Context&, const StepParams&)> Bind(StepMethod m) {
    return [this, m](const Context& ctx, const StepParams& p) { return (this->*m)(ctx, p); };
  }

  // Writes one file of the info folder; a failure is logged.
  Status Save(const StepParams& p, std::string_view file, std::string_view content) {
    auto written = utils::ReplaceFile((fs::path(p.infoDir) / file).string(), content, kFileMode);
    if (!written) l_->Warnf("save to {} failed, {}", file, written.error());
    return written;
  }

  // Encodes the value, masks it and writes it; failures are logged.
  template <typename T>
  Status SaveJson(const StepParams& p, std::string_view file, const T& value,
                  const mask::JsonDocumentMask& masker) {
    auto json = models::EncodeValue(value);
    if (!json) {
      l_->Warnf("mask json failed, {}", json.error());
      return Fail(json.error());
    }
    return SaveMasked(p, file, *json, masker);
  }

  // Takes JSON text that is already built, which lets dumpLatestImportRecord change its object
  // before masking. When masking fails nothing is written, so the unmasked text never reaches the
  // disk from here.
  Status SaveMasked(const StepParams& p, std::string_view file, std::string_view json,
                    const mask::JsonDocumentMask& masker) {
    auto masked = masker.Mask(json);
    if (!masked) {
      l_->Warnf("mask json failed, {}", masked.error());
      return Fail(masked.error());
    }
    return Save(p, file, *masked);
  }

  Status dumpViaSystemInfoBashScript(const Context&, const StepParams&) {
    utils::Command command;
    command.program = "/bin/bash";
    // Bash runs the script file and hands it the log folder as its first argument, $1. The dump
    // folder is not passed on.
    command.args = {(fs::path(options_.static_dir) / "scripts" / "systeminfo.sh").string(),
                    options_.log_dir};
    command.timeout = options_.script_timeout;
    auto outcome = utils::RunCommand(command);
    if (!outcome.ok()) {
      l_->Warnf("dumpViaSystemInfoBashScript failed {}", *outcome.error);
      return Fail(*outcome.error);
    }
    return Ok();
  }

  // The thread listing goes straight to its file and does not pass through SaveJson or a mask.
  Status dumpRoutine(const Context&, const StepParams& p) {
    auto listing = ListThreads();
    if (!listing) return Fail(listing.error());
    auto path = (fs::path(p.infoDir) / "routine.dump").string();
    return utils::ReplaceFile(path, *listing, kFileMode);
  }

  Status dumpSystemStatus(const Context&, const StepParams& p) {
    auto status = SystemService_->GetSystemStatus();
    if (!status) {
      l_->Warnf("GetSystemStatus failed, {}", status.error());
      return Fail(status.error());
    }
    return SaveJson(p, "system_status.json", SystemStatusFile::Of(*status), *defJsonMask_);
  }

  Status dumpLdapImportRules(const Context& ctx, const StepParams& p) {
    auto rules = directoryImportService_->ListImportRules(ctx);
    if (!rules) {
      l_->Warnf("ListImportRules failed, {}", rules.error());
      return Fail(rules.error());
    }
    return SaveJson(p, "ldap_import_rules.json", ImportRulesFile::Of(*rules), *defJsonMask_);
  }

  Status dumpLdapConfigs(const Context& ctx, const StepParams& p) {
    // Each part is read independently and stays null when its read fails; the file is written even
    // if all of them are null.
    LdapConfigs configs;
    if (auto base = directoryService_->GetLdapBaseConfig(ctx); base) {
      // Emptied before the record is encoded, so hiding these two does not depend on what the mask
      // covers.
      base->BindPassword.clear();
      base->ClientSecret.clear();
      configs.BaseConfig = std::move(*base);
    } else {
      l_->Warnf("GetLdapBaseConfig failed, {}", base.error());
    }
    if (auto mapping = directoryService_->GetLdapIntegrationConfig(ctx); mapping) {
      configs.IntegrationConfig = std::move(*mapping);
    } else {
      l_->Warnf("GetLdapIntegrationConfig failed, {}", mapping.error());
    }
    // The query needs the directory type from one part and the connected unit IDs from the other,
    // so without either of them Ous stays null. An absent ID list is passed on as an empty one.
    if (configs.BaseConfig && configs.IntegrationConfig) {
      auto ous = directoryImportService_->ListAdOus(
          ctx, false, define::LdapImplType(configs.BaseConfig->LdapImpl),
          configs.IntegrationConfig->ConnectOuIds.value_or(std::vector<std::string>{}));
      if (ous) {
        // Created before the loop, so a query that finds no units gives an empty list, distinct
        // from the null of a failed query.
        auto& list = configs.Ous.emplace();
        for (const auto& ou : *ous) list.push_back(AdOuFile::Of(ou));
      } else {
        l_->Warnf("ListAdOus failed, {}", ous.error());
      }
    }
    return SaveJson(p, "ldap_configs.json", configs, *defJsonMask_);
  }

  Status dumpIdpDetail(const Context& ctx, const StepParams& p) {
    // The client is optional in the options, so it is tested before use; without it the device
    // type is unknown and the step ends.
    if (!options_.zorvo) {
      l_->Warnf("GetInfo of zorvo failed, {}", "no console core client");
      return Fail("no console core client");
    }
    auto info = options_.zorvo->GetInfo();
    if (!info) {
      l_->Warnf("GetInfo of zorvo failed, {}", info.error());
      return Fail(info.error());
    }
    // Counts as success although no idp_detail.json is written, so the file's absence on such a
    // console is normal.
    if (info->IsStrovanSeries()) {
      l_->Infof("skip dump idp detail on the storage console {}", info->GetDeviceType());
      return Ok();
    }
    auto detail = idpService_->GetIdpDetail(ctx);
    if (!detail) {
      l_->Warnf("GetIdpDetail failed, {}", detail.error());
      return Fail(detail.error());
    }
    // The default mask would keep eight characters of the token.
    if (*detail) (*detail)->ScimToken.clear();
    return SaveJson(p, "idp_detail.json", *detail, *defJsonMask_);
  }

  Status dumpIdpSsoIdentityProviders(const Context& ctx, const StepParams& p) {
    auto providers = idpService_->GetIdpAndOrgInfo(ctx);
    if (!providers) {
      l_->Warnf("GetIdpAndOrgInfo failed, {}", providers.error());
      return Fail(providers.error());
    }
    return SaveJson(p, "idp_sso_identity_providers.json", *providers, *defJsonMask_);
  }

  Status dumpIdpConfigs(const Context& ctx, const StepParams& p) {
    auto idps = idpService_->GetIdps(ctx);
    if (!idps) {
      l_->Warnf("GetIdps failed, {}", idps.error());
      return Fail(idps.error());
    }
    // Uses the mask built in the constructor from four field names, where the other JSON steps use
    // the default mask.
    return SaveJson(p, "idp_configs.json", *idps, *idpConfigsMask_);
  }

  Status dumpHealth(const Context& ctx, const StepParams& p) {
    models::ActuatorHealth health;
    auto& dir = health.Directory.emplace();
    auto idps = idpService_->GetIdps(ctx);
    // Nothing registered is what the file reports, not a failure.
    if (!idps && !errs::IsCode(idps.error(), directory::kCodeNotRegistered)) {
      l_->Warnf("GetIdps failed, {}", idps.error());
      return Fail(idps.error());
    }
    // A provider takes precedence over the directory, and only the first one is reported. An empty
    // list is treated like "not registered" and falls through to the directory.
    if (idps && !idps->empty()) {
      dir.Name = idps->front().Name;
      dir.Status = idps->front().Status;
      dir.Type = "IDP";
    } else if (auto base = directoryService_->GetLdapBaseConfig(ctx); base) {
      dir.Name = base->LdapImpl;
      dir.Status = base->Status;
      dir.Type = base->Type;
    } else {
      // The file is still written in this case, with only the status filled in.
      l_->Warnf("GetLdapBaseConfig failed, {}", base.error());
      dir.Status = "unregistered";
    }
    return SaveJson(p, "health.json", health, *defJsonMask_);
  }

  Status copyRuntimeLogsToDir(const Context&, const StepParams& p) {
    // Copies into Dir itself, beside the info folder. The check in Run that keeps the target and
    // the log folder apart also keeps this copy from running into its own output, as it would with
    // logs in "/l" and a target of "/l/dump".
    auto copied = utils::CopyDir(options_.log_dir, p.Dir);
    if (!copied) {
      l_->Warnf("copy logs to dir {} failed {}", p.Dir, copied.error());
      return copied;
    }
    return Ok();
  }

  Status dumpLatestImportRecord(const Context& ctx, const StepParams& p) {
    auto record = importService_->GetLastImportRecord(ctx);
    if (!record) {
      l_->Warnf("GetLastImportRecord failed, {}", record.error());
      return Fail(record.error());
    }
    // With no record the file holds this plain sentence, which is not JSON despite the file's
    // name, so a reader must be ready for both.
    if (!*record) return Save(p, "latest_import_record.json", "no import record");
    const po::ImportRecord& r = **record;
    nlohmann::ordered_json j = po::RowJson(po::ImportRecordTable(), r);
    // Puts readable names in place of any values RowJson wrote under these three keys. An
    // ordered_json keeps an existing key at its position, so the order of the columns is
    // unchanged.
    j["source"] = std::string(define::GetSourceName(r.Source));
    j["status"] = std::string(po::GetStatusName(r.Status));
    j["step"] = std::string(define::ImportStepText(r.Step));
    // Bytes that are not valid UTF-8 are replaced in the output. With the library's default
    // handling, dump would throw, and SafeDo would then drop the whole file because of one bad
    // string.
    return SaveMasked(p, "latest_import_record.json",
                      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      *defJsonMask_);
  }

  log::LoggerPtr l_;
  std::shared_ptr<cfgs::LocalConfigs> localConfigs_;
  std::shared_ptr<const mask::JsonDocumentMask> defJsonMask_;
  std::shared_ptr<const mask::JsonDocumentMask> idpConfigsMask_;
  std::shared_ptr<db::DatabaseService> databaseService_;
  std::shared_ptr<idp::IdpService> idpService_;
  std::shared_ptr<directory::DirectoryService> directoryService_;
  std::shared_ptr<importer::ImportService> importService_;
  std::shared_ptr<directory::DirectoryImportService> directoryImportService_;
  std::shared_ptr<SystemService> SystemService_;
  DumpSupportFilesOptions options_;
};

}  // namespace

SystemStatusFile SystemStatusFile::Of(const SystemStatus& s) {
  SystemStatusFile f;
  f.InUse = s.InUse;
  // An empty list is left unset so that the file shows null and not an empty array.
  if (!s.Services.empty()) f.Services = s.Services;
  f.VqsEnabled = s.VqsEnabled;
  return f;
}

AdOuFile AdOuFile::Of(const model::AdOu& ou) {
  // Values are matched to fields by position. The first five are all strings, so reordering the
  // fields of AdOuFile without changing this line would still compile and put values under the
  // wrong keys.
  return AdOuFile{ou.UniqueID, ou.Name, ou.DN, ou.UpDns, ou.OuID, ou.Status};
}

ImportRulesFile ImportRulesFile::Of(const model::ListImportRuleResp& r) {
  ImportRulesFile f;
  for (const auto& rule : r.Rules) {
    // Also matched by position, here with six strings in a row; keep the order of ImportRuleFile's
    // fields.
    f.Rules.push_back(ImportRuleFile{rule.UniqueID, rule.Type, rule.ThirdPartGroupID,
                                     rule.ThirdPartGroupName, rule.QRVGroupID, rule.QRVGroupName});
  }
  for (const auto& g : r.ThirdPartGroups) {
    f.ThirdPartGroups.push_back(
        ThirdPartGroupFile{g.ID, g.Name, g.Dn, g.FullName, g.UpID, g.UpIds});
  }
  f.QRVGroups.assign(r.QRVGroups.begin(), r.QRVGroups.end());
  f.QRVTopGroup = r.QRVTopGroup;
  return f;
}

// Takes the three folders from the application's properties. The script's time limit is not set
// here and keeps its default.
DumpSupportFilesOptions DumpSupportFilesOptionsFromProps(const props::AppProps& props,
                                                         std::shared_ptr<rest::ZorvoAPI> zorvo) {
  DumpSupportFilesOptions o;
  o.log_dir = props.GetString("path.log");
  o.static_dir = props.GetString("path.static");
  o.workspace_dir = props.GetString("path.workspace");
  o.zorvo = std::move(zorvo);
  return o;
}

// Compares each protected folder with the target twice, as written and with links resolved. If
// "/tmp/x" is a link to the workspace, the written forms differ, but the resolved ones match and
// the target is refused.
bool IsAllowedDumpTarget(std::string_view target, const std::vector<std::string>& protected_dirs) {
  if (!utils::IsCleanAbsolutePath(target)) return false;
  std::string written = Normal(target);
  std::string resolved = Resolved(written);
  for (const auto& dir : protected_dirs) {
    if (dir.empty()) continue;
    std::error_code ec;
    // A protected folder may be configured as a relative path: "logs" with "/opt/app" as the
    // working folder is compared as "/opt/app/logs". An empty entry names no folder and has been
    // skipped above.
    std::string absolute = Normal(fs::absolute(dir, ec).string());
    if (Overlap(written, absolute) || Overlap(resolved, Resolved(absolute))) return false;
  }
  return true;
}

// The class is in the unnamed namespace, so code elsewhere gets it through this factory and sees
// only the interface.
std::shared_ptr<DumpSupportFilesCommand> NewDumpSupportFilesCommand(
    log::LoggerPtr l, std::shared_ptr<cfgs::LocalConfigs> local_configs,
    std::shared_ptr<const mask::JsonDocumentMask> def_json_mask,
    std::shared_ptr<db::DatabaseService> database_service,
    std::shared_ptr<idp::IdpService> idp_service,
    std::shared_ptr<directory::DirectoryService> directory_service,
    std::shared_ptr<importer::ImportService> import_service,
    std::shared_ptr<directory::DirectoryImportService> directory_import_service,
    std::shared_ptr<SystemService> system_service, DumpSupportFilesOptions options) {
  return std::make_shared<dumpSupportFilesCommand>(
      std::move(l), std::move(local_configs), std::move(def_json_mask), std::move(database_service),
      std::move(idp_service), std::move(directory_service), std::move(import_service),
      std::move(directory_import_service), std::move(system_service), std::move(options));
}

}  // namespace tavix::system
