// The directory as the data source of LDAP and Active Directory imports, and
// the pre-import check of its connected organisational units.
#include <algorithm>

#include "directory/directory_import_service.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"

namespace tavix::importer {
namespace {

// The directory import service behind the data-source contract.
class directorySource final : public ImportDataSource {
 public:
  explicit directorySource(std::shared_ptr<directory::DirectoryImportService> service)
      : service_(std::move(service)) {}

  Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& query) override {
    return service_->Count(ctx, query);
  }
  Result<std::vector<model::ImportUserDTO>> Fetch(
      const Context& ctx, const model::ImportDataSourceQuery& query) override {
    return service_->Fetch(ctx, query);
  }
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context& ctx,
                                                        const model::ImportDataSourceQuery& query,
                                                        model::NextPager& pager) override {
    // The pager goes through by reference, so what the service sets in it, such as the next page
    // token, reaches the caller's paging loop.
    return service_->FetchByPage(ctx, query, pager);
  }
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override {
    return service_->FetchGroup(ctx, query);
  }

 private:
  std::shared_ptr<directory::DirectoryImportService> service_;
};

}  // namespace

// Both kinds share one source object; the query carries the kind, as StartFetch sets its Source.
// try_emplace leaves a source already entered under either key in place.
void importService::AddDirectoryDataSources() {
  if (!d_.directory_import) return;
  auto source = std::make_shared<directorySource>(d_.directory_import);
  d_.sources.try_emplace(define::ImportUserSource::kLdap, source);
  d_.sources.try_emplace(define::ImportUserSource::kAd, source);
}

// Gate that the fetch task passes before it reads anything. It succeeds when no units are
// connected, when the service lists none for the connected ids, or when at least one connected
// unit is available.
Status importService::checkCanImport(const Context& ctx) {
  auto base = d_.directory_service->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto mapping = d_.directory_service->GetLdapIntegrationConfig(ctx);
  if (!mapping) return Fail(mapping.error());
  const std::string& kind = base->LdapImpl;
  // An absent list counts as an empty one, which means that the import is not limited to certain
  // units.
  const std::vector<std::string> connected =
      mapping->ConnectOuIds.value_or(std::vector<std::string>{});
  if (connected.empty()) {
    d_.logger->Infof("check can import all, type: {}", kind);
    return Ok();
  }
  // Tested only once units have to be looked up, so an unrestricted import passes this check
  // without the service.
  if (!d_.directory_import) return Fail("no directory import service");
  auto ous = d_.directory_import->ListAdOus(ctx, false, define::LdapImplType(kind), connected);
  if (!ous) return Fail(ous.error());
  if (ous->empty()) {
    d_.logger->Infof("check can import all, type: {}", kind);
    return Ok();
  }
  for (const model::AdOu& ou : *ous) {
    // One match is enough: with a and b connected, an unavailable a and an available b pass. If a
    // is the only unit listed and is unavailable, the loop ends without a match and the import is
    // refused.
    if (ou.Status == model::AdOu::kStatusAvailable &&
        std::find(connected.begin(), connected.end(), ou.UniqueID) != connected.end()) {
      d_.logger->Infof("check can import, type: {}, ou: {}", kind, ou.UniqueID);
      return Ok();
    }
  }
  // A coded error, since the fetch task copies the code and reason of a failure from this check
  // into its progress record.
  return Fail(errs::NewErrorByMsg(kCodeImportAllInvalidOus, "all ad ous are invalid"));
}

}  // namespace tavix::importer
