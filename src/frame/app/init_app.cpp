/*
 * Wires the application: properties first, then the logger factory, then the start-up units, all
 * moved into one App. A properties failure returns before the logger factory is replaced.
 */
#include "frame/app/init_app.h"

#include "lib/log/level_logger.h"

namespace tavix::app {

InitAppResult InitApp(const std::string& prop) {
  // 1. The properties.
  auto props = props::InitAppPropsFromFile(prop);
  if (!props) return Fail(props.error());

  // 2. The loggers: every logger writes text lines to standard output.
  auto structured =
      std::make_shared<log::StructuredLogger>(log::StdoutOutput(), log::Level::kDebug);
  // Each logger made here shares the one structured output, which the captured pointer keeps
  // alive.
  LoggerMaker new_logger = [structured](const std::string& name) -> log::LoggerPtr {
    return std::make_shared<log::LevelLogger>(name, log::Level::kDebug, structured);
  };
  // The requested level is ignored; these loggers get kDebug.
  log::SetLoggerFactory(
      [new_logger](const std::string& name, log::Level) { return new_logger(name); });
  auto default_logger = new_logger("Default");

  // The start-up units.
  Middlewares units({NewEndlessMiddleware(default_logger)});

  App::Parts parts;
  parts.Props = *props;
  parts.Logger = new_logger;
  parts.Units = std::move(units);
  return std::make_pair(std::make_unique<App>(std::move(parts)), std::function<void()>([] {}));
}

}  // namespace tavix::app
