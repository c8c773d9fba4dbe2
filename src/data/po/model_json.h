// The JSON form of a row model (for .cpp files: it needs the full JSON header).
#pragma once

#include <nlohmann/json.hpp>

#include "data/po/model.h"

namespace tavix::po {

// The row as a JSON object, members in column order; columns without a JSON
// key are left out, and so are empty ones marked to be omitted.
template <typename Row>
nlohmann::ordered_json RowJson(const Table<Row>& table, const Row& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& c : table.Columns()) {
    if (c.json_key.empty() || (c.omit_empty && c.empty(row))) continue;
    c.to_json(row, j, c.json_key);
  }
  return j;
}

}  // namespace tavix::po
