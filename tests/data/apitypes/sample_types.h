// Small records that exercise every kind of field of the API-type tables.
#pragma once

#include "data/apitypes/schema.h"

namespace tavix::models::testing {

// Holding and reading a text do not depend on this list: the read-back test stores "okta", which
// is not in it, and gets it back.
TAVIX_API_STRING_ENUM(SampleKind, "google-ldap", "jumpcloud", "ldap", "entra-id", "ad");

struct SampleItem {
  std::string Name;
  DateTime At;
  // Static, so it is neither written nor part of brace initialization, which takes Name, At and
  // Type in that order.
  static constexpr std::string_view kTypes[] = {"User", "Group"};
  std::string Type;

  // The order of the table is the order of the keys in the text. The 0 fills the flags position so
  // that the list of allowed texts can follow.
  TAVIX_API_RECORD(SampleItem, TAVIX_FIELD(Name, "name"), TAVIX_FIELD(At, "at"),
                   TAVIX_FIELD(Type, "type", 0, kTypes));
};

struct Sample {
  int64_t Count = 0;
  int32_t Port = 0;
  double Ratio = 0;
  bool Ssl = false;
  std::string Host;
  std::string CrtName;  // omitted when empty
  DateTime CreatedAt;
  Any Attribute;
  SampleKind Kind;
  // Empty until set, and then written as null, so a missing item differs from one with empty
  // fields.
  Ref<SampleItem> Item;
  List<Ref<SampleItem>> Items;
  List<std::string> Tags;
  static constexpr std::string_view kSchemas[] = {"urn:a"};
  List<std::string> Schemas;

  TAVIX_API_RECORD(Sample, TAVIX_FIELD(Count, "count"), TAVIX_FIELD(Port, "port"),
                   TAVIX_FIELD(Ratio, "ratio"), TAVIX_FIELD(Ssl, "ssl"), TAVIX_FIELD(Host, "host"),
                   TAVIX_FIELD(CrtName, "crt_name", kOmitEmpty),
                   TAVIX_FIELD(CreatedAt, "created_at"), TAVIX_FIELD(Attribute, "attribute"),
                   TAVIX_FIELD(Kind, "kind"), TAVIX_FIELD(Item, "item"),
                   TAVIX_FIELD(Items, "items"), TAVIX_FIELD(Tags, "tags"),
                   TAVIX_FIELD(Schemas, "schemas", 0, kSchemas));
};

// Required scalars and lists are held by reference.
struct RequiredSample {
  // A plain text or number could not tell an absent key from "" or 0; an empty reference can.
  Ref<std::string> Dir;
  Ref<int64_t> Level;
  List<std::string> Schemas;

  TAVIX_API_RECORD(RequiredSample, TAVIX_FIELD(Dir, "dir", kRequired),
                   TAVIX_FIELD(Level, "level", kRequired),
                   TAVIX_FIELD(Schemas, "schemas", kRequired));
};

// A composed record: every field of SampleItem, then its own.
struct ComposedSample : SampleItem {
  std::string Password;
  std::string Key;  // omitted when empty
  SampleKind Kind;

  // Lists only the record's own fields. Those of SampleItem come from its own table, so a change
  // there carries over here.
  TAVIX_API_COMPOSED(ComposedSample, SampleItem, TAVIX_FIELD(Password, "password"),
                     TAVIX_FIELD(Key, "key", kOmitEmpty), TAVIX_FIELD(Kind, "kind"));
};

// Being inline, these definitions may appear in each source that includes this header.
inline TAVIX_API_SCHEMA(SampleItem);
inline TAVIX_API_SCHEMA(Sample);
inline TAVIX_API_SCHEMA(RequiredSample);
inline TAVIX_API_SCHEMA(ComposedSample);

}  // namespace tavix::models::testing
