// The seven controllers the HTTP front serves the API with, built once by
// the wiring. A controller left empty keeps its operations' preset answer
// (501 "not yet been implemented").
#pragma once

#include <memory>

#include "http/auth/auth_controller.h"
#include "http/controller/agent_controller.h"
#include "http/controller/cron_controller.h"
#include "http/controller/idp_controller.h"
#include "http/controller/import_controller.h"
#include "http/controller/system_controller.h"
#include "http/controller/test_controller.h"

namespace tavix::controller {

struct Controller {
  std::shared_ptr<AgentController> Agent;
  std::shared_ptr<ImportController> Import;
  std::shared_ptr<CronController> Cron;
  std::shared_ptr<auth::AuthController> Auth;
  std::shared_ptr<SystemController> System;
  std::shared_ptr<IdpController> Idp;
  std::shared_ptr<TestController> Test;
};

}  // namespace tavix::controller
