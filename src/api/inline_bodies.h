// The two request bodies the description gives inline instead of naming an
// API type.
#pragma once

#include <string>

#include "data/apitypes/directory.h"
#include "data/apitypes/schema.h"

namespace tavix::api {

// The body of the attribute-mapping change: items copied by name.
struct UpdateLdapAttributeMappingConfigBody {
  models::List<models::Ref<models::UpdateLdapAttributeSchemaItem>> Attributes;

  TAVIX_API_RECORD(UpdateLdapAttributeMappingConfigBody, TAVIX_FIELD(Attributes, "attributes"));
};

// The body of the support dump: the folder to write into.
struct SupportDumpBody {
  std::string Dir;

  TAVIX_API_RECORD(SupportDumpBody, TAVIX_FIELD(Dir, "dir"));
};

}  // namespace tavix::api
