/*
 * Turns the trace of one statement into at most one warning line with its source position,
 * milliseconds, row count and SQL text. The factory returns the logger behind the StatementLogger
 * interface; level and threshold are fixed at construction, and Trace decides from them whether a
 * line is written.
 */
#include "data/db/statement_logger.h"

#include <fmt/format.h>

namespace tavix::db {
namespace {

class ormLogger : public StatementLogger {
 public:
  ormLogger(log::LoggerPtr logger, StatementLogLevel level, std::chrono::nanoseconds slow)
      : l_(std::move(logger)), level_(level), slow_(slow) {}

  void Trace(const StatementTrace& t) override {
    std::string where = fmt::format("{}:{}", t.loc.file_name(), t.loc.line());
    double ms = std::chrono::duration<double, std::milli>(t.elapsed).count();
    std::string rows = t.rows < 0 ? "-" : std::to_string(t.rows);
    // The first matching case wins: a statement that failed is logged with its error even if it
    // was also slow, and at kWarn a fast success writes nothing.
    if (t.error != nullptr) {
      l_->Warnf("{} {}\n[{:.3f}ms] [rows:{}] {}", where, t.error->Text(), ms, rows, t.sql);
    } else if (slow_.count() > 0 && t.elapsed > slow_) {
      // Reached at either level; a threshold of zero turns this case off.
      std::string note = fmt::format("SLOW SQL >= {}", FormatDuration(slow_));
      l_->Warnf("{} {}\n[{:.3f}ms] [rows:{}] {}", where, note, ms, rows, t.sql);
    } else if (level_ == StatementLogLevel::kInfo) {
      l_->Warnf("{}\n[{:.3f}ms] [rows:{}] {}", where, ms, rows, t.sql);
    }
  }

 private:
  static std::string FormatDuration(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Whole seconds print as seconds, the rest as milliseconds: 2000 gives "2s", 1500 gives
    // "1500ms".
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
  }

  log::LoggerPtr l_;
  StatementLogLevel level_;
  std::chrono::nanoseconds slow_;
};

}  // namespace

std::shared_ptr<StatementLogger> NewStatementLogger(log::LoggerPtr logger, StatementLogLevel level,
                                                    std::chrono::nanoseconds slow) {
  return std::make_shared<ormLogger>(std::move(logger), level, slow);
}

}  // namespace tavix::db
