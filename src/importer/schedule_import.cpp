// The scheduled import of a source and its automatic confirm. Not built yet: each operation answers
// "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Status importService::ScheduleImport(const Context&, define::ImportUserSource, bool) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
