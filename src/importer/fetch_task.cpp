// The fetch task: reads a source's users and stages them. Not built yet: each operation answers
// "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Result<models::ImportTaskMeta> importService::FetchUserBySource(const Context&,
                                                                define::ImportUserSource,
                                                                model::ImportDataSourceQuery) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
