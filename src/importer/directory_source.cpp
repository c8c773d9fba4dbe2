// The directory as the data source of LDAP and Active Directory imports, and
// the pre-import check of its connected organisational units. Both need the
// directory import service's contract, which is not on this build yet.
#include "importer/import_service_impl.h"

namespace tavix::importer {

void importService::AddDirectoryDataSources() {}

Status importService::checkCanImport(const Context&) { return Fail(ImplementMe()); }

}  // namespace tavix::importer
