// The import service world with every store on PostgreSQL and the system log
// publishing to the substitute user platform: for the operations that read
// and maintain staged users, records, logs, settings and the profile master.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "data/dao/idp_dao.h"
#include "data/dao/import_record_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/po/provision_settings.h"
#include "frame/metadata/request_context.h"
#include "gateway/systemlog/system_log.h"
#include "importer/import_world.h"
#include "support/engine_stack.h"
#include "lib/errors/errs.h"

namespace tavix::importer {

// Puts the import service on real PostgreSQL stores so that a test can plant rows, call the
// service and read the tables back. A test calls Begin first to build the service, then Stage to
// insert rows and Statuses to see what became of them. The stores are public and are the same
// objects the service is given, so a test may also write or read through them directly. They are
// built on the base world's database, logger, clock and strategy manager.
struct StoreWorld : World {
  // Takes the base world's dependencies and replaces the stores and the system log. The world
  // keeps the service, so the returned reference holds only until `service` is replaced or the
  // world ends. Failure throws, since a function that returns a value cannot use ASSERT.
  importService& Begin() {
    ImportServiceDeps d = Deps();
    d.import_user_dao = users;
    d.import_record_dao = records;
    d.import_log_dao = logs;
    d.idp_dao = idps;
    d.system_log = system_log;
    auto s = NewImportUserService(std::move(d));
    if (!s) throw std::runtime_error(s.error().Text());
    service = std::move(*s);
    return static_cast<importService&>(*service);
  }

  // A staged row of the source, inserted.
  po::ImportUser Stage(define::ImportUserSource source, std::string id, std::string email,
                       int64_t status = po::kImportUserPending, std::string worker = "",
                       int64_t match = po::kMatchNone) {
    // The names, attribute and group are fixed, and tests rely on them. `id` is used three times
    // and therefore copied, while the other strings are moved.
    po::ImportUser row = ::tavix::testing::StagedRow({.source = source,
                                                      .id = id,
                                                      .third_id = "third-" + id,
                                                      .first = "First",
                                                      .last = id,
                                                      .email = std::move(email),
                                                      .attribute = R"({"title":"Engineer"})",
                                                      .status = status,
                                                      .match = match,
                                                      .worker = std::move(worker),
                                                      .groups = {"g1"}});
    if (auto s = users->Insert(row); !s) throw std::runtime_error(s.error().Text());
    return row;
  }

  // The statuses of the source's live rows by unique id.
  std::map<std::string, int64_t> Statuses(define::ImportUserSource source) {
    dao::ImportUserQuery q;
    q.Source = source;
    // The query sets just the source, so rows of every status are asked for.
    auto page = users->GetByQuery(q);
    if (!page) throw std::runtime_error(page.error().Text());
    std::map<std::string, int64_t> out;
    for (const auto& r : page->rows) out[r.UniqueID] = r.Status;
    return out;
  }

  // These initializers may use `db` and the other inherited members because a base class is fully
  // constructed before the members of the derived one.
  std::shared_ptr<dao::ImportUserDao> users = dao::NewImportUserDao(db);
  std::shared_ptr<dao::ImportRecordDao> records = dao::NewImportRecordDao(db);
  std::shared_ptr<dao::ImportLogDao> logs = dao::NewImportLogDao(db);
  std::shared_ptr<dao::IdpDao> idps = dao::NewIdpDao(db, clock);
  std::shared_ptr<systemlog::SystemLog> system_log =
      systemlog::NewSystemLogImpl(logger, manager, clock);
};

}  // namespace tavix::importer
