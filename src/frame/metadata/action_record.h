// The outcome of the latest attempt of each kind of administrator action,
// kept in memory for the metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavix::metadata {

struct ActionRecord {
  std::string Action;
  std::string Category;
  bool Succss = false;
  bool FromVqs = false;
  std::string ErrCode;
  std::string ErrString;
  int64_t Timestamp = 0;

  // Category, "-", Action.
  std::string GetKey() const { return Category + "-" + Action; }
  // {"action","category","succss","from_vqs","err_code","err_string","timestamp"}
  std::string ToJson() const;
};

// Fills the time and the success flag when missing and keeps the record as
// the latest of its key.
void SaveActionRecord(std::shared_ptr<ActionRecord> record);
std::vector<std::shared_ptr<const ActionRecord>> ListActionRecord();

}  // namespace tavix::metadata
