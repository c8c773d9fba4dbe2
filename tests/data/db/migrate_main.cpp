// Starts the database service (connect and migrate) once and exits: 0 when it
// came up, 1 with the error on standard output otherwise.
// Usage: migrate_main <host> <port> <user> <database> <static folder>
#include <cstdio>
#include <string>

#include "data/db/database_service.h"
#include "frame/props/app_props.h"
#include "support/capture_logger.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: migrate_main host port user database static\n");
    return 2;
  }
  auto props = std::make_shared<tavix::props::AppPropsImpl>();
  props->Set("db.host", argv[1]);
  props->Set("db.port", argv[2]);
  props->Set("db.username", argv[3]);
  props->Set("db.name", argv[4]);
  props->Set("path.static", argv[5]);
  auto logger = std::make_shared<tavix::testing::CaptureLogger>("Default");
  auto service = tavix::db::NewDatabaseService(logger, props, nullptr);
  std::printf("%s", logger->All().c_str());
  if (!service) {
    std::printf("failed: %s\n", service.error().Text().c_str());
    return 1;
  }
  std::printf("migrated\n");
  return 0;
}
