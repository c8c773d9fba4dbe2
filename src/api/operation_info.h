// What the API description says of each operation, as the generator writes it
// from the working form: route, media types, extensions and parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "api/body_codec.h"

namespace tavix::api {

enum class ParamIn { kPath, kQuery, kHeader, kFormData, kBody };
enum class ParamType { kString, kInteger, kBoolean, kFile, kBody };
// The schema of a body parameter: a named definition, an array (of the named
// item definition), or an inline object.
enum class BodyKind { kNone, kRecord, kArray, kInline };

struct ParamInfo {
  std::string_view name;    // as the description names it
  std::string_view member;  // the parameter record's member ("page_num" -> PageNum)
  ParamIn in;
  ParamType type;
  bool int32;  // an integer of format int32
  bool required;
  std::span<const std::string_view> allowed;  // enumeration, empty when none
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;
  std::optional<int64_t> default_value;
  std::string_view message_name;  // the name failures use ("ldapSetupReq", "sslCert")
  BodyKind body_kind;
  std::string_view body_type;  // definition name of a record body or of an array's items
  BodyDecoder decode;          // bodies: reads and validates the record
};

struct OperationInfo {
  int index;                // slot index, operations in byte order of their ids
  std::string_view id;      // operationId
  std::string_view stem;    // type stem (`GetByID`)
  std::string_view group;   // group word ("import_operations")
  std::string_view slot;    // handler slot (`LdapLdapSetupHandler`)
  std::string_view method;  // upper case
  std::string_view path;    // path template as written
  std::span<const std::string_view> consumes;  // as declared in the working form
  std::span<const std::string_view> produces;
  std::string_view scope;      // "x-scope", empty when none
  std::string_view cloud_sig;  // "x-cloud-sig", empty when none
  bool check_vqs_need_enabled;
  bool deprecated;
  int success_status;                // lowest 2xx answer, 0 when none
  std::span<const ParamInfo> params;  // in binding order (byte order of names)
};

// The 81 operations, in slot order.
std::span<const OperationInfo> Operations();
// The operation of an id, or null.
const OperationInfo* FindOperation(std::string_view id);

}  // namespace tavix::api
