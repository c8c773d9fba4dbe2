// The ids of the SAML assertions that signed someone on, each kept until the
// instant its validity ends (`saml_consumed_assertion`), so that a restart
// does not make a consumed assertion usable again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/db/database_service.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::dao {

class ConsumedAssertionDao {
 public:
  struct Entry {
    std::string id;
    clock::WallTime until;  // the id counts as consumed before this instant
  };

  virtual ~ConsumedAssertionDao() = default;

  // In one transaction: forgets the ids whose instant lies before `now`;
  // answers the first id of `entries` still held after `now` and records
  // nothing then; otherwise records every entry (replacing an id held until
  // `now` exactly) and answers none. Instants are kept to the microsecond.
  virtual Result<std::optional<std::string>> Consume(const Context& ctx, clock::WallTime now,
                                                     const std::vector<Entry>& entries) = 0;
};

std::unique_ptr<ConsumedAssertionDao> NewConsumedAssertionDao(
    std::shared_ptr<db::DatabaseService> db);

}  // namespace tavix::dao
