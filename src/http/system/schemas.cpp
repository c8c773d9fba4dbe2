// The field tables of this folder's records, built once here.

#include "http/system/dump_records.h"

namespace tavix::system {

TAVIX_API_SCHEMA(SystemStatusFile);
TAVIX_API_SCHEMA(AdOuFile);
TAVIX_API_SCHEMA(ImportRuleFile);
TAVIX_API_SCHEMA(ThirdPartGroupFile);
TAVIX_API_SCHEMA(ImportRulesFile);
TAVIX_API_SCHEMA(LdapConfigs);

}  // namespace tavix::system
