#include <spdlog/sinks/null_sink.h>

#include <iostream>
#include <memory>

#include "cmd/app.h"
#include "utils/log.h"

namespace {

// One process-wide logger for every module and thread: everything down to
// trace, each line with its time and caller, and no line ever shown.
void configureLogger() {
  auto logger =
      std::make_shared<spdlog::logger>("tarnix", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_pattern("time=\"%Y-%m-%d %H:%M:%S\" level=%l file=\"%s:%#\" msg=\"%v\"");
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

int main(int argc, char** argv) {
  configureLogger();
  if (tarnix::Error err = tarnix::cmd::App(argc, argv)) {
    std::cout << err.message() << std::endl;
    LOG_FATAL("{}", err.message());
    return 1;
  }
  return 0;
}
