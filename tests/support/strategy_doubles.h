// Stand-ins for the strategy manager's providers and its settings store,
// for tests where neither is under test.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "data/dao/import_settings_dao.h"
#include "gateway/strategy/service_strategy.h"

namespace tavix::gateway::testing {

// Answers no import settings row.
class NoSettings : public dao::ImportSettingsDao {
 public:
  Status Delete(define::ImportUserSource) override { return Ok(); }
  Result<std::optional<po::ImportSettings>> Get(define::ImportUserSource) override {
    return std::nullopt;
  }
  Result<std::optional<po::ImportSettings>> GetLast() override { return std::nullopt; }
  Result<po::ImportSettings> GetOrInit(bool, define::ImportUserSource) override {
    return Fail("not kept here");
  }
  Status Insert(po::ImportSettings&) override { return Ok(); }
  Status Update(const po::ImportSettings&) override { return Ok(); }
  Status SetScheduleTaskID(define::ImportUserSource, std::string_view) override { return Ok(); }
  Status SetLastImportTime(define::ImportUserSource, int64_t) override { return Ok(); }
};

// Answers the groups it is given, or an error.
class FakeDirectoryImport : public DirectoryImportProvider {
 public:
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context&, const model::ImportDataSourceQuery& query) override {
    std::lock_guard lock(mu);
    queries.push_back(query);
    if (error) return Fail(*error);
    return groups;
  }
  std::mutex mu;  // guards every member
  std::vector<model::ImportGroupDTO> groups;
  std::optional<std::string> error;
  std::vector<model::ImportDataSourceQuery> queries;
};

// Answers the shadow mode it is given, or an error; counts the questions.
class FakeShadow : public ShadowServiceProvider {
 public:
  Result<bool> IsShadowMode() override {
    ++asked;
    if (error) return Fail(*error);
    return shadow;
  }
  bool shadow = false;
  std::optional<std::string> error;
  int asked = 0;
};

}  // namespace tavix::gateway::testing
