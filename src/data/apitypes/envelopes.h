// The answer envelopes of the HTTP API and the health record.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/import.h"
#include "data/apitypes/schema.h"

namespace tavix::models {

// The plain envelope (definition "StandardApiResponse"): code 1 and
// "CODE_SUCCESS" for success, 0 and the failure's code otherwise.
struct StandardAPIResponse {
  int64_t Code = 0;
  std::string CodeS;
  std::string Msg;

  TAVIX_API_RECORD(StandardAPIResponse, TAVIX_FIELD(Code, "code"), TAVIX_FIELD(CodeS, "codeS"),
                   TAVIX_FIELD(Msg, "msg"));
};

// The envelope of a paged listing (definition "StandardPageApiResponse").
struct StandardPageAPIResponse {
  int64_t Code = 0;
  std::string CodeS;
  std::string Msg;
  int64_t Num = 0;    // page size of the request
  int64_t Page = 0;   // page answered, counted from 1
  int64_t Total = 0;  // rows over all pages

  TAVIX_API_RECORD(StandardPageAPIResponse, TAVIX_FIELD(Code, "code"), TAVIX_FIELD(CodeS, "codeS"),
                   TAVIX_FIELD(Msg, "msg"), TAVIX_FIELD(Num, "num"), TAVIX_FIELD(Page, "page"),
                   TAVIX_FIELD(Total, "total"));
};

// An envelope with its payload under "data", written after the envelope's
// keys (null when there is no payload value). `D` is the payload's field type,
// for example Ref<LdapUser> or List<Ref<AdOu>>.
template <typename Envelope, typename D>
struct DataBody : Envelope {
  D Data{};

  TAVIX_API_COMPOSED(DataBody, Envelope, TAVIX_FIELD(Data, "data"));
};
template <typename Envelope, typename D>
const Schema& DataBody<Envelope, D>::GetSchema() {
  return BuildSchema<>();
}

// Success envelopes: code 1, "CODE_SUCCESS", empty message.
StandardAPIResponse SuccessResponse();
StandardPageAPIResponse SuccessPageResponse(int64_t num, int64_t page, int64_t total);

// What the system is connected to (the "directory" of ActuatorHealth).
struct ActuatorHealthDirectory {
  std::string Name;
  std::string Status;
  std::string Type;

  TAVIX_API_RECORD(ActuatorHealthDirectory, TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(Type, "type"));
};

// The payload of the health operation and the health file of the support dump.
struct ActuatorHealth {
  Ref<ActuatorHealthDirectory> Directory;
  Ref<ImportResult> LastImport;  // null when no import ran

  TAVIX_API_RECORD(ActuatorHealth, TAVIX_FIELD(Directory, "directory"),
                   TAVIX_FIELD(LastImport, "last_import"));
};

}  // namespace tavix::models
