// A service built from the real App with a test double of the HTTP front, for
// the lifecycle tests. Usage: app_lifecycle_main ok|fail-unit|fail-shutdown
#include <cstdio>
#include <string>
#include <thread>

#include "frame/app/app.h"
#include "frame/app/entry.h"
#include "lib/log/level_logger.h"

namespace tavix::app {
namespace {

// Serves one request that is still in progress when shutdown begins.
class FakeHttpServer : public HttpServer {
 public:
  explicit FakeHttpServer(log::LoggerPtr l) : l_(std::move(l)) {}
  // Destroying a joinable std::thread ends the process, so the destructor stops and joins a
  // request that Shutdown never reached. After Shutdown, or if Run was never called, the thread is
  // not joinable and nothing happens.
  ~FakeHttpServer() override {
    if (request_.joinable()) {
      stop_();
      request_.join();
    }
  }
  Status Run(const Context&) override {
    // The request's context comes from Background and not from Run's argument, so the request goes
    // on until stop_ is called.
    auto [ctx, cancel] = Context::Background().WithCancel();
    stop_ = cancel;
    // The init capture gives the thread its own copy of the context, since Run returns while the
    // thread is still waiting on it.
    request_ = std::thread([this, ctx = ctx] {
      l_->Info("request started");
      ctx.Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request's own work
      l_->Info("request finished");
    });
    return Ok();
  }
  // Run must come first, as there is no thread to join before it. The join makes Shutdown return
  // only after "request finished" is logged, at least 200 ms after the cancel.
  Status Shutdown(const Context&) override {
    stop_();
    request_.join();
    return Ok();
  }

 private:
  log::LoggerPtr l_;
  Context::CancelFunc stop_;
  std::thread request_;
};

// A middleware whose start and stop results are fixed by two flags. It logs its stop before it
// fails, so a failing unit leaves its line too.
class Unit : public StoppableMiddleware {
 public:
  Unit(log::LoggerPtr l, std::string name, bool fail_run, bool fail_shutdown)
      : l_(std::move(l)),
        name_(std::move(name)),
        fail_run_(fail_run),
        fail_shutdown_(fail_shutdown) {}
  Status Run(const InitContext&) override {
    if (fail_run_) return Fail(name_ + " broke");
    return Ok();
  }
  Status Shutdown(const Context&) override {
    l_->Warnf("{} stopped", name_);
    if (fail_shutdown_) return Fail(name_);
    return Ok();
  }

 private:
  log::LoggerPtr l_;
  std::string name_;
  bool fail_run_;
  bool fail_shutdown_;
};

}  // namespace
}  // namespace tavix::app

int main(int argc, char** argv) {
  using namespace tavix;
  using namespace tavix::app;
  std::string mode = argc > 1 ? argv[1] : "ok";
  auto structured =
      std::make_shared<log::StructuredLogger>(log::StdoutOutput(), log::Level::kDebug);
  // The loggers differ in name but share one structured logger on stdout, so units and HTTP double
  // write to a single stream.
  LoggerMaker maker = [structured](const std::string& name) -> log::LoggerPtr {
    return std::make_shared<log::LevelLogger>(name, log::Level::kDebug, structured);
  };
  auto l = maker("Default");
  std::vector<std::shared_ptr<Middleware>> units;
  if (mode == "fail-unit") {
    units.push_back(std::make_shared<Unit>(l, "unit", true, false));
  } else if (mode == "fail-shutdown") {
    // Two units fail, so the shutdown has two errors, "a" and "b", to report together.
    units.push_back(std::make_shared<Unit>(l, "a", false, true));
    units.push_back(std::make_shared<Unit>(l, "b", false, true));
  } else {
    units.push_back(std::make_shared<Unit>(l, "wevlo update middleware", false, false));
  }
  units.push_back(NewEndlessMiddleware(l));
  // RunMain gets the program name alone; the mode word is for this helper and must not reach it as
  // an argument.
  char* fake_argv[] = {argv[0]};
  return RunMain(1, fake_argv, [&](const std::string&) -> InitAppResult {
    App::Parts parts;
    parts.Logger = maker;
    parts.Units = Middlewares(units);
    parts.Http = std::make_shared<FakeHttpServer>(maker("Http"));
    return std::make_pair(std::make_unique<App>(std::move(parts)), std::function<void()>());
  });
}
