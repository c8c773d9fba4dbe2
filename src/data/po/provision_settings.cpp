#include "data/po/provision_settings.h"

namespace tavix::po {
namespace {

// Copies every field between the two records, which share their fields.
template <typename To, typename From>
To CopyOptions(const From& f) {
  To t;
  t.ActiveNewUser = f.ActiveNewUser;
  t.AllowExactMatch = f.AllowExactMatch;
  t.AllowPartialMatch = f.AllowPartialMatch;
  t.ConfirmMatchUser = f.ConfirmMatchUser;
  t.ConfirmNewUser = f.ConfirmNewUser;
  t.ConfirmPartialUser = f.ConfirmPartialUser;
  t.DelegateAuth = f.DelegateAuth;
  t.ImportRuleAssignScope = f.ImportRuleAssignScope;
  t.ModifyGroupBy = f.ModifyGroupBy;
  t.ProfileMaster = f.ProfileMaster;
  t.ReactivateDeactivatedUser = f.ReactivateDeactivatedUser;
  t.ScheduleImport = f.ScheduleImport;
  t.ScheduleImportType = f.ScheduleImportType;
  t.SetTopGroup = f.SetTopGroup;
  t.QENUsernameFormat = f.QENUsernameFormat;
  t.WhenDeactivated = f.WhenDeactivated;
  return t;
}

}  // namespace

models::ProvisionSettings ToProvisionSettings(const ImportOptions& options) {
  return CopyOptions<models::ProvisionSettings>(options);
}

ImportOptions FromProvisionSettings(const models::ProvisionSettings& settings) {
  return CopyOptions<ImportOptions>(settings);
}

}  // namespace tavix::po
