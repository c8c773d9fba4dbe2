#include "data/apitypes/direct_read.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/apitypes/schema.h"
#include "lib/jsontext/nesting.h"
#include "lib/strings/ascii.h"

namespace tavix::models {
namespace {

// The fields of a record's object: its base records' first, then its own;
// each with the part of the record it belongs to.
struct Slot {
  const FieldDesc* field;
  void* part;
};

// Whether the direct reading can take an object of `schema`, and if so the
// fields it reads into.
bool CollectSlots(const Schema& schema, void* record, std::vector<Slot>& out) {
  if (schema.attributes_of != nullptr) return false;
  if (schema.base != nullptr) {
    if (!CollectSlots(*schema.base, const_cast<void*>(schema.base_of(record)), out)) return false;
  }
  for (const auto& f : schema.fields) {
    if (f.flags & kEmbedded) return false;
    out.push_back({&f, record});
  }
  // The seen keys are held in one 64-bit mask.
  return out.size() <= 64;
}

class DirectReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  DirectReader() { slots_.reserve(64); }
  bool StartRecord(const Schema& schema, void* record) {
    if (!Deeper()) return false;
    Frame frame{Frame::kRecord};
    frame.first_slot = slots_.size();
    if (!CollectSlots(schema, record, slots_)) return false;
    frame.end_slot = slots_.size();
    frame.composed = schema.base != nullptr;
    stack_.push_back(frame);
    return true;
  }
  void ExpectRootList(const Schema& schema, void* list, void* (*append)(void*)) {
    root_ = Frame{Frame::kRecordList};
    root_.list = list;
    root_.append = append;
    root_.schema = &schema;
    root_is_list_ = true;
  }
  void ExpectRootRecord(const Schema& schema, void* record) {
    root_schema_ = &schema;
    root_record_ = record;
  }
  bool Done() const { return done_; }

  bool null() override {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    switch (top.type) {
      case Frame::kRecord:
        pending_ = nullptr;  // a null leaves the field as it is
        return true;
      case Frame::kTextList:
        static_cast<std::vector<std::string>*>(top.list)->emplace_back();
        return true;
      case Frame::kRecordList:
        top.append(top.list);
        return true;
    }
    return false;
  }
  bool boolean(bool v) override {
    if (skip_ > 0) return true;
    const Slot* slot = TakePending(DirectKind::kBool);
    if (slot == nullptr) return Unknown();
    *static_cast<bool*>(Target(*slot)) = v;
    return true;
  }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Scalar();
    return Integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    if (!stack_.empty() && stack_.back().type == Frame::kTextList) {
      static_cast<std::vector<std::string>*>(stack_.back().list)->push_back(v);
      return true;
    }
    const Slot* slot = TakePending(DirectKind::kText);
    if (slot == nullptr) return Unknown();
    *static_cast<std::string*>(Target(*slot)) = v;
    return true;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return Skip();
    if (stack_.empty()) {
      if (root_is_list_ || root_schema_ == nullptr || done_) return false;
      return StartRecord(*root_schema_, root_record_);
    }
    Frame& top = stack_.back();
    if (top.type == Frame::kRecordList) {
      const Schema& schema = *top.schema;
      return StartRecord(schema, top.append(top.list));
    }
    if (top.type != Frame::kRecord) return false;
    const Slot* slot = TakePending(DirectKind::kRecord);
    if (slot == nullptr) return UnknownContainer();
    const DirectOps* ops = slot->field->ops.direct();
    return StartRecord(ops->schema(), ops->target(slot->part));
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& top = stack_.back();
    pending_ = nullptr;
    unknown_ = false;
    const size_t n = top.end_slot - top.first_slot;
    const Slot* slots = slots_.data() + top.first_slot;
    // Keys mostly come in field order: the look-up starts after the field
    // of the last key.
    size_t found = n;
    for (size_t j = 0; j < n; ++j) {
      const size_t i = top.next + j < n ? top.next + j : top.next + j - n;
      if (slots[i].field->key == k) {
        found = i;
        break;
      }
    }
    if (found == n) {
      // A key in other letter case is read into the field it names.
      for (size_t i = 0; i < n; ++i) {
        if (strings::AsciiEqualFold(slots[i].field->key, k)) return false;
      }
      unknown_ = true;
      return true;
    }
    if (top.composed) {
      // A key the base and the record both read, exactly or in other case.
      for (size_t i = 0; i < n; ++i) {
        if (i != found && strings::AsciiEqualFold(slots[i].field->key, k)) return false;
      }
    }
    const uint64_t bit = uint64_t{1} << found;
    if (top.seen & bit) return false;  // the last of repeated keys wins
    top.seen |= bit;
    top.next = found + 1;
    pending_ = &slots[found];
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return Unskip();
    slots_.resize(stack_.back().first_slot);
    return Pop();
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return Skip();
    if (stack_.empty()) {
      if (!root_is_list_ || done_ || !Deeper()) return false;
      stack_.push_back(root_);
      return true;
    }
    if (stack_.back().type != Frame::kRecord) return false;
    const Slot* slot = pending_;
    if (slot == nullptr) {
      ok_ = unknown_;
      unknown_ = false;
      return UnknownContainer();
    }
    const DirectOps* ops = slot->field->ops.direct();
    if (ops == nullptr || !Deeper()) return false;
    pending_ = nullptr;
    if (ops->kind == DirectKind::kTextList) {
      Frame frame{Frame::kTextList};
      frame.list = ops->target(slot->part);
      stack_.push_back(frame);
      return true;
    }
    if (ops->kind == DirectKind::kRecordList) {
      Frame frame{Frame::kRecordList};
      frame.list = ops->target(slot->part);
      frame.append = ops->append;
      frame.schema = &ops->schema();
      stack_.push_back(frame);
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skip_ > 0) return Unskip();
    return Pop();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    enum Type { kRecord, kTextList, kRecordList } type;
    size_t first_slot = 0, end_slot = 0;  // kRecord: its fields in slots_
    uint64_t seen = 0;                    // kRecord: the fields whose keys came
    size_t next = 0;                      // kRecord: the field after the last key's
    bool composed = false;                // kRecord: of a record and its base
    void* list = nullptr;                 // the lists
    void* (*append)(void*) = nullptr;     // kRecordList
    const Schema* schema = nullptr;       // kRecordList: the records' schema
  };

  // Open containers, the skipped ones included, stay below the generic
  // reading's bound.
  bool Deeper() const {
    return stack_.size() + static_cast<size_t>(skip_) + 1 <
           static_cast<size_t>(jsontext::kMaxNesting);
  }

  // The field whose value comes, when it is of `kind`; nullptr for a value
  // of an unknown key. A value of another kind stops the direct reading,
  // through `ok_`.
  const Slot* TakePending(DirectKind kind) {
    ok_ = false;
    if (stack_.empty() || stack_.back().type != Frame::kRecord) return nullptr;
    const Slot* slot = pending_;
    pending_ = nullptr;
    if (slot == nullptr) {
      ok_ = unknown_;
      unknown_ = false;
      return nullptr;
    }
    const DirectOps* ops = slot->field->ops.direct();
    if (ops == nullptr || ops->kind != kind) return nullptr;
    ok_ = true;
    return slot;
  }
  // A scalar that is not a field's value: fine for an unknown key.
  bool Unknown() const { return ok_; }
  bool UnknownContainer() {
    if (!ok_ || !Deeper()) return false;
    skip_ = 1;
    return true;
  }
  // A scalar no field here takes directly.
  bool Scalar() {
    if (skip_ > 0) return true;
    TakePending(DirectKind::kNone);
    return Unknown();
  }
  bool Integer(int64_t v) {
    if (skip_ > 0) return true;
    if (!stack_.empty() && stack_.back().type == Frame::kRecord && pending_ != nullptr) {
      const DirectOps* ops = pending_->field->ops.direct();
      if (ops != nullptr && ops->kind == DirectKind::kInt32) {
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        const Slot* slot = TakePending(DirectKind::kInt32);
        *static_cast<int32_t*>(Target(*slot)) = static_cast<int32_t>(v);
        return true;
      }
    }
    const Slot* slot = TakePending(DirectKind::kInt64);
    if (slot == nullptr) return Unknown();
    *static_cast<int64_t*>(Target(*slot)) = v;
    return true;
  }
  static void* Target(const Slot& slot) { return slot.field->ops.direct()->target(slot.part); }

  bool Skip() {
    if (!Deeper()) return false;
    ++skip_;
    return true;
  }
  bool Unskip() {
    --skip_;
    return true;
  }
  bool Pop() {
    if (stack_.empty()) return false;
    stack_.pop_back();
    pending_ = nullptr;
    unknown_ = false;
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<Slot> slots_;
  const Slot* pending_ = nullptr;  // the field whose key came last
  bool unknown_ = false;           // the last key names no field
  bool ok_ = false;
  int skip_ = 0;  // open containers of an unknown key's value
  Frame root_{Frame::kRecordList};
  bool root_is_list_ = false;
  const Schema* root_schema_ = nullptr;
  void* root_record_ = nullptr;
  bool done_ = false;
};

bool Run(DirectReader& reader, std::string_view json) {
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
  return ok && reader.Done();
}

}  // namespace

bool DirectReadRecord(const Schema& schema, void* record, std::string_view json) {
  DirectReader reader;
  reader.ExpectRootRecord(schema, record);
  return Run(reader, json);
}

bool DirectReadList(const Schema& schema, void* list, void* (*append)(void* list),
                    std::string_view json) {
  DirectReader reader;
  reader.ExpectRootList(schema, list, append);
  return Run(reader, json);
}

}  // namespace tavix::models
