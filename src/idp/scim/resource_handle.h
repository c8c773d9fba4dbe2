// The contract of a SCIM resource handler (users, groups) and the
// description of the resource type it serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/scim.h"
#include "idp/scim/schema.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::scim {

struct SchemaExtension {
  std::string schema;
  bool required = false;
};

// One resource type as the resource-type list describes it.
struct ScimResourceType {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::string endpoint;  // begins with "/"
  Schema schema;
  std::vector<SchemaExtension> schema_extensions;
};

// Every failure meant for the SCIM client is a SCIM error (ToError); any
// other failure is answered by the HTTP front as an internal one.
class ResourceHandle {
 public:
  virtual ~ResourceHandle() = default;

  virtual Result<models::ResourceResponse> Create(const Context& ctx,
                                                  const models::ResourceAttributes& attributes) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  virtual Result<models::ResourceResponse> GetByID(const Context& ctx, std::string_view id) = 0;
  virtual ScimResourceType GetType() const = 0;
  virtual Result<models::ResourceResponse> Patch(const Context& ctx, std::string_view id,
                                                 const models::Patch& patch) = 0;
  // `from_patch` is true when the call comes from a PATCH.
  virtual Result<models::ResourceResponse> Replace(const Context& ctx, std::string_view id,
                                                   const models::ResourceAttributes& attributes,
                                                   bool from_patch) = 0;
  // `count` and `start_index` as the query gave them; the handler applies
  // defaults and limits.
  virtual Result<models::SearchResponse> SearchViaGet(const Context& ctx,
                                                      const std::optional<std::string>& filter,
                                                      int64_t count, int64_t start_index) = 0;
};

}  // namespace tavix::scim
