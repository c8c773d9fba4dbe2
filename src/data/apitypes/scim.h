// API records of the SCIM endpoint and of the listings of what an identity
// provider has provisioned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/apitypes/schema.h"

namespace tavix::models {

// The free attributes of a SCIM resource, by name in the letter case
// received. Nothing is checked; it has no binary form.
struct ResourceAttributes : Any::Object {
  using Any::Object::Object;
  ResourceAttributes() = default;
  ResourceAttributes(Any::Object attributes) : Any::Object(std::move(attributes)) {}

  Status Validate(const FormatRegistry& = DefaultFormats()) const { return Ok(); }
  Status ContextValidate(const ValidationContext&, const FormatRegistry& = DefaultFormats()) const {
    return Ok();
  }
};

// The map as one JSON object, members in ascending byte order of their names.
Result<std::string> EncodeJSON(const ResourceAttributes& attributes, EncodeOptions options = {});
// Reads a JSON object (null gives an empty map). A request body keeps its
// numbers as exact text.
Result<ResourceAttributes> DecodeResourceAttributes(std::string_view json,
                                                    NumberMode numbers = NumberMode::kExact);

// Resource metadata.
struct Meta {
  DateTime Created;
  DateTime LastModified;
  std::string Location;
  static constexpr std::string_view kResourceTypes[] = {"User", "Group"};
  std::string ResourceType;  // checked when not empty

  bool operator==(const Meta&) const = default;

  TAVIX_API_RECORD(Meta, TAVIX_FIELD(Created, "created"), TAVIX_FIELD(LastModified, "lastModified"),
                   TAVIX_FIELD(Location, "location"),
                   TAVIX_FIELD(ResourceType, "resourceType", 0, kResourceTypes));
};

// A SCIM resource as answered: its attributes merged with the fixed members.
struct ResourceResponse {
  models::ResourceAttributes ResourceAttributes;
  std::string ExternalID;
  std::string ID;
  Ref<models::Meta> Meta;
  List<std::string> Schemas;

  bool operator==(const ResourceResponse&) const = default;

  TAVIX_API_WITH_ATTRIBUTES(ResourceResponse, ResourceAttributes,
                            TAVIX_FIELD(ExternalID, "externalId"), TAVIX_FIELD(ID, "id"),
                            TAVIX_FIELD(Meta, "meta"), TAVIX_FIELD(Schemas, "schemas"));
};

// One operation of a patch.
struct PatchOperation {
  std::string Op;
  std::string Path;  // empty when absent
  Any Value;

  TAVIX_API_RECORD(PatchOperation, TAVIX_FIELD(Op, "op"), TAVIX_FIELD(Path, "path"),
                   TAVIX_FIELD(Value, "value"));
};

// The body of a patch. Its map holds every member of the body as read.
struct Patch {
  models::ResourceAttributes ResourceAttributes;
  List<Ref<PatchOperation>> Operations;
  List<std::string> Schemas;  // required; an empty list passes

  TAVIX_API_WITH_ATTRIBUTES(Patch, ResourceAttributes, TAVIX_FIELD(Operations, "Operations"),
                            TAVIX_FIELD(Schemas, "schemas", kRequired));
};

// The answer of a list request.
struct SearchResponse {
  List<Ref<ResourceResponse>> Resources;
  int64_t ItemsPerPage = 0;
  static constexpr std::string_view kSchemas[] = {
      "urn:ietf:params:scim:api:messages:2.0:ListResponse"};
  List<std::string> Schemas;
  int64_t StartIndex = 0;
  int64_t TotalResults = 0;

  bool operator==(const SearchResponse&) const = default;

  TAVIX_API_RECORD(SearchResponse, TAVIX_FIELD(Resources, "Resources"),
                   TAVIX_FIELD(ItemsPerPage, "itemsPerPage"),
                   TAVIX_FIELD(Schemas, "schemas", 0, kSchemas),
                   TAVIX_FIELD(StartIndex, "startIndex"),
                   TAVIX_FIELD(TotalResults, "totalResults"));
};

struct AuthenticationScheme {
  std::string Description;
  std::string DocumentationURL;
  std::string Name;
  std::string SpecURL;

  TAVIX_API_RECORD(AuthenticationScheme, TAVIX_FIELD(Description, "description"),
                   TAVIX_FIELD(DocumentationURL, "documentationUrl"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(SpecURL, "specUrl"));
};

// An object holding the list of schemes under the same key, one level below
// the service provider configuration's "authenticationSchemes".
struct AuthenticationSchemes {
  List<Ref<AuthenticationScheme>> Schemes;

  TAVIX_API_RECORD(AuthenticationSchemes, TAVIX_FIELD(Schemes, "authenticationSchemes"));
};

// A capability flag; an unset flag stays null (the default false is not applied).
struct Supported {
  Ref<bool> Value;

  TAVIX_API_RECORD(Supported, TAVIX_FIELD(Value, "supported"));
};

struct BulkSupported {
  int32_t MaxOperations = 0;
  int32_t MaxPayloadSize = 0;  // bytes
  Ref<bool> Supported;

  TAVIX_API_RECORD(BulkSupported, TAVIX_FIELD(MaxOperations, "maxOperations"),
                   TAVIX_FIELD(MaxPayloadSize, "maxPayloadSize"),
                   TAVIX_FIELD(Supported, "supported"));
};

struct FilterSupported {
  int32_t MaxResults = 0;
  Ref<bool> Supported;

  TAVIX_API_RECORD(FilterSupported, TAVIX_FIELD(MaxResults, "maxResults"),
                   TAVIX_FIELD(Supported, "supported"));
};

struct ServiceProviderConfig {
  Ref<models::AuthenticationSchemes> AuthenticationSchemes;
  Ref<BulkSupported> Bulk;
  Ref<models::Supported> ChangePassword;
  Ref<models::Supported> Etag;
  Ref<FilterSupported> Filter;
  Ref<models::Supported> Patch;
  static constexpr std::string_view kSchemas[] = {
      "urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"};
  List<std::string> Schemas;
  Ref<models::Supported> Sort;
  Ref<models::Supported> XMLDataFormat;

  TAVIX_API_RECORD(ServiceProviderConfig,
                   TAVIX_FIELD(AuthenticationSchemes, "authenticationSchemes"),
                   TAVIX_FIELD(Bulk, "bulk"), TAVIX_FIELD(ChangePassword, "changePassword"),
                   TAVIX_FIELD(Etag, "etag"), TAVIX_FIELD(Filter, "filter"),
                   TAVIX_FIELD(Patch, "patch"), TAVIX_FIELD(Schemas, "schemas", 0, kSchemas),
                   TAVIX_FIELD(Sort, "sort"), TAVIX_FIELD(XMLDataFormat, "xmlDataFormat"));
};

// A provisioned user as listed to the administrator.
struct ScimUser {
  int64_t CreatedAt = 0;  // Unix seconds
  std::string ExternalID;
  std::string ID;
  int64_t Status = 0;  // 1 active, 2 inactive
  int64_t UpdatedAt = 0;
  std::string UserID;    // on the user platform
  std::string Username;  // an e-mail address

  TAVIX_API_RECORD(ScimUser, TAVIX_FIELD(CreatedAt, "created_at"),
                   TAVIX_FIELD(ExternalID, "external_id"), TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(UpdatedAt, "updated_at"),
                   TAVIX_FIELD(UserID, "user_id"), TAVIX_FIELD(Username, "username"));
};

// A provisioned group as listed to the administrator.
struct ScimGroup {
  int64_t CreatedAt = 0;
  std::string DisplayName;
  std::string ExternalID;
  std::string GroupID;  // on the user platform
  std::string ID;
  List<std::string> ScimUserIds;  // null without members
  int64_t UpdatedAt = 0;

  TAVIX_API_RECORD(ScimGroup, TAVIX_FIELD(CreatedAt, "created_at"),
                   TAVIX_FIELD(DisplayName, "display_name"), TAVIX_FIELD(ExternalID, "external_id"),
                   TAVIX_FIELD(GroupID, "group_id"), TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(ScimUserIds, "scim_user_ids"), TAVIX_FIELD(UpdatedAt, "updated_at"));
};

// SCIM schema records that the API describes but no operation reads or
// writes; offered with their rules so the description can be checked.

struct Address {
  std::string Country;
  std::string Locality;
  std::string PostalCode;
  std::string Region;
  std::string StreetAddress;
  static constexpr std::string_view kTypes[] = {"work"};
  Ref<std::string> Type;

  TAVIX_API_RECORD(Address, TAVIX_FIELD(Country, "country"), TAVIX_FIELD(Locality, "locality"),
                   TAVIX_FIELD(PostalCode, "postalCode"), TAVIX_FIELD(Region, "region"),
                   TAVIX_FIELD(StreetAddress, "streetAddress"),
                   TAVIX_FIELD(Type, "type", kRequired, kTypes));
};

struct Email {
  static constexpr std::string_view kTypes[] = {"work"};
  Ref<std::string> Type;
  Ref<std::string> Value;

  TAVIX_API_RECORD(Email, TAVIX_FIELD(Type, "type", kRequired, kTypes),
                   TAVIX_FIELD(Value, "value", kRequired));
};

struct EnterpriseUser {
  std::string Department;

  TAVIX_API_RECORD(EnterpriseUser, TAVIX_FIELD(Department, "department"));
};

struct ErrorResponse {
  std::string Detail;
  static constexpr std::string_view kSchemas[] = {"urn:ietf:params:scim:api:messages:2.0:Error"};
  List<std::string> Schemas;
  static constexpr std::string_view kScimTypes[] = {
      "uniqueness",    "tooMany",     "mutability",   "sensitive",   "invalidSyntax",
      "invalidFilter", "invalidPath", "invalidValue", "invalidVers", "noTarget"};
  std::string ScimType;
  int64_t Status = 0;

  TAVIX_API_RECORD(ErrorResponse, TAVIX_FIELD(Detail, "detail"),
                   TAVIX_FIELD(Schemas, "schemas", 0, kSchemas),
                   TAVIX_FIELD(ScimType, "scimType", 0, kScimTypes), TAVIX_FIELD(Status, "status"));
};

struct Name {
  Ref<std::string> FamilyName;
  Ref<std::string> GivenName;

  TAVIX_API_RECORD(Name, TAVIX_FIELD(FamilyName, "familyName", kRequired),
                   TAVIX_FIELD(GivenName, "givenName", kRequired));
};

struct PhoneNumber {
  static constexpr std::string_view kTypes[] = {"work", "mobile", "other"};
  Ref<std::string> Type;
  Ref<std::string> Value;

  TAVIX_API_RECORD(PhoneNumber, TAVIX_FIELD(Type, "type", kRequired, kTypes),
                   TAVIX_FIELD(Value, "value", kRequired));
};

struct Photo {
  static constexpr std::string_view kTypes[] = {"photo"};
  Ref<std::string> Type;
  Ref<std::string> Value;

  TAVIX_API_RECORD(Photo, TAVIX_FIELD(Type, "type", kRequired, kTypes),
                   TAVIX_FIELD(Value, "value", kRequired));
};

struct ScimSettings {
  std::string BaseURL;
  Ref<bool> HasToken;
  std::string Token;

  TAVIX_API_RECORD(ScimSettings, TAVIX_FIELD(BaseURL, "base_url"),
                   TAVIX_FIELD(HasToken, "has_token"), TAVIX_FIELD(Token, "token"));
};

struct SearchRequest {
  int32_t Count = 0;  // page size
  std::string Filter;
  static constexpr std::string_view kSchemas[] = {
      "urn:ietf:params:scim:api:messages:2.0:SearchRequest"};
  List<std::string> Schemas;
  int32_t StartIndex = 0;  // from 1

  TAVIX_API_RECORD(SearchRequest, TAVIX_FIELD(Count, "count"), TAVIX_FIELD(Filter, "filter"),
                   TAVIX_FIELD(Schemas, "schemas", 0, kSchemas),
                   TAVIX_FIELD(StartIndex, "startIndex"));
};

}  // namespace tavix::models
