/*
 * Keeps the latest record per category and action in a process-wide map. SaveActionRecord
 * completes a record and replaces the earlier one of the same key; ListActionRecord copies the
 * pointers out under the same lock, in key order.
 */
#include "frame/metadata/action_record.h"

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tavix::metadata {
namespace {

struct Store {
  std::mutex mu;  // guards records
  std::map<std::string, std::shared_ptr<const ActionRecord>> records;
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

std::string ActionRecord::ToJson() const {
  nlohmann::ordered_json j;
  j["action"] = Action;
  j["category"] = Category;
  j["succss"] = Succss;
  j["from_vqs"] = FromVqs;
  j["err_code"] = ErrCode;
  j["err_string"] = ErrString;
  j["timestamp"] = Timestamp;
  // Invalid UTF-8 in a text is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SaveActionRecord(std::shared_ptr<ActionRecord> record) {
  if (!record) return;
  if (record->Timestamp <= 0) {
    record->Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  }
  // A record that reports no success but also no error code or text counts as a success.
  if (!record->Succss && record->ErrString.empty() && record->ErrCode.empty()) {
    record->Succss = true;
  }
  auto& store = TheStore();
  std::lock_guard lock(store.mu);
  // The key is computed before the assignment empties record, because std::move alone moves
  // nothing.
  store.records[record->GetKey()] = std::move(record);
}

std::vector<std::shared_ptr<const ActionRecord>> ListActionRecord() {
  auto& store = TheStore();
  std::lock_guard lock(store.mu);
  std::vector<std::shared_ptr<const ActionRecord>> out;
  out.reserve(store.records.size());
  for (const auto& [k, v] : store.records) out.push_back(v);
  return out;
}

}  // namespace tavix::metadata
