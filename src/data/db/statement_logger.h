// The statement log of the database handle: statements with their
// placeholders (never the bound values), elapsed time and rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::db {

struct StatementTrace {
  std::source_location loc;
  std::string_view sql;
  std::chrono::nanoseconds elapsed{0};
  int64_t rows = -1;             // -1 when unknown (a failed statement)
  const Error* error = nullptr;  // set when the statement failed
};

class StatementLogger {
 public:
  virtual ~StatementLogger() = default;
  virtual void Trace(const StatementTrace& trace) = 0;
};

enum class StatementLogLevel {
  kWarn,  // failed statements and statements slower than the threshold
  kInfo,  // every statement
};

inline constexpr std::chrono::milliseconds kSlowStatement{1000};

// Writes every line through `logger` as a warning.
std::shared_ptr<StatementLogger> NewStatementLogger(log::LoggerPtr logger, StatementLogLevel level,
                                                    std::chrono::nanoseconds slow = kSlowStatement);

}  // namespace tavix::db
