/*
 * Keeps scheduled tasks as rows found by unique id or type. The methods pair a condition with the
 * table description and pass both to shared statement helpers; deletion only marks rows, and the
 * default Where leaves marked rows out of later reads and updates.
 */
#include "data/dao/cron_task_dao.h"

#include "data/dao/store.h"

namespace tavix::dao {
namespace {

using po::CronTask;

const po::Table<CronTask>& T() { return po::CronTaskTable(); }

Where ByUniqueID(std::string_view unique_id) {
  Where w;
  w.Add("unique_id = {}", unique_id);
  return w;
}

class cronTaskDao : public CronTaskDao {
 public:
  explicit cronTaskDao(std::shared_ptr<db::DatabaseService> db) : db_(std::move(db)) {}

  Status ClearAllTask(int64_t type) override {
    Where w;
    w.Add("type = {}", type);
    return SoftDelete(*Db(), T().Name(), w);
  }

  Status Delete(std::string_view unique_id) override {
    return SoftDelete(*Db(), T().Name(), ByUniqueID(unique_id));
  }

  Result<std::optional<CronTask>> Get(std::string_view unique_id) override {
    return SelectFirst(*Db(), T(), ByUniqueID(unique_id));
  }

  Result<std::vector<CronTask>> GetAll() override { return Select(*Db(), T(), Where()); }

  Status Insert(CronTask& task) override {
    std::span<CronTask> one(&task, 1);
    return T().Insert(*Db(), one);
  }

  Status Update(const CronTask& task) override {
    Where w;
    // The set values are bound first and the unique id after them, in the same parameter list:
    // with two values bound here as $1 and $2, the id becomes $3.
    auto set = T().RecordSet(task, w.params(), {"unique_id"});
    if (!set) return Fail(set.error());
    w.Add("unique_id = {}", task.UniqueID);
    return dao::Update(*Db(), T().Name(), *set, w);
  }

 private:
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  std::shared_ptr<db::DatabaseService> db_;
};

}  // namespace

std::unique_ptr<CronTaskDao> NewCronTaskDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<cronTaskDao>(std::move(db));
}

}  // namespace tavix::dao
