// Reading a record straight from the parser's events, without the tree of
// Any values the generic reading walks. It takes only input whose generic
// reading is plain: every key of a field written exactly and once, every
// value of the field's own kind (or null). Anything else (a parse failure, a
// key in other letter case, a repeated key, a value of another kind, a
// record with embedded fields or free attributes) answers false, and the
// caller reads the text the generic way, which gives the same record or the
// same error.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavix::models {

struct Schema;

// What the direct reading can put into a field, by the field's type.
enum class DirectKind {
  kNone,        // not read directly
  kText,        // std::string, Ref<std::string>
  kInt64,       // int64_t, Ref<int64_t>
  kInt32,       // int32_t, Ref<int32_t>
  kBool,        // bool, Ref<bool>
  kTextList,    // std::vector<std::string>, List<std::string>
  kRecord,      // a record, Ref<record>
  kRecordList,  // std::vector<record>, List<record>
};

struct DirectOps {
  DirectKind kind = DirectKind::kNone;
  // The member of `record`, set to a fresh value (a Ref emplaced, a list
  // emptied): a std::string, int64_t, int32_t, bool, std::vector<std::string>,
  // the nested record or the list of records.
  void* (*target)(void* record) = nullptr;
  // Records and lists of records: the record's schema; lists: appends a fresh
  // record to the list and answers it.
  const Schema& (*schema)() = nullptr;
  void* (*append)(void* list) = nullptr;
};

// Reads `json` into the fresh record `record` of `schema`, or into the empty
// list `list` whose `append` adds a fresh record of `schema`. False when the
// input must be read the generic way; the target is then partly written.
bool DirectReadRecord(const Schema& schema, void* record, std::string_view json);
bool DirectReadList(const Schema& schema, void* list, void* (*append)(void* list),
                    std::string_view json);

}  // namespace tavix::models
