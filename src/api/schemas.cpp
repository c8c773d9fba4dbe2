// The field tables of this folder's records, built once here.

#include "api/inline_bodies.h"

namespace tavix::api {

TAVIX_API_SCHEMA(UpdateLdapAttributeMappingConfigBody);
TAVIX_API_SCHEMA(SupportDumpBody);

}  // namespace tavix::api
