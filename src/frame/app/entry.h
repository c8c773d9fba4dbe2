// The process entry: command line, wiring, run, and the failure line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "frame/app/app.h"
#include "lib/errors/error.h"

namespace tavix::app {

// Builds every component from the properties path; the second member is the
// clean-up operation run after the application has stopped.
using InitAppResult = Result<std::pair<std::unique_ptr<App>, std::function<void()>>>;
using InitAppFunc = std::function<InitAppResult(const std::string&)>;

// Parses the command line, builds the application with `init_app` and runs it.
// Prints "run Directory failed <error>" and answers 1 on failure; prints the
// usage and answers 0 for the help flag.
int RunMain(int argc, char** argv, const InitAppFunc& init_app);

}  // namespace tavix::app
