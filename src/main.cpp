#include <spdlog/sinks/null_sink.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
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

// Nothing waits for background tasks: the process ends as soon as the
// command returns. Running static destructors under threads that may still
// be working (WebRTC stack, compressors) would pull state from under them.
[[noreturn]] void EndProcess(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  _exit(status);
}

// A transfer allocates and frees blocks of up to 64 KiB at a high rate, on
// different threads. By default glibc returns freed memory at the top of a
// heap to the kernel and faults it back in (zeroed) moments later; keep it
// instead. The process never holds more than the transfer's peak.
void keepFreedMemory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedMemory();
  configureLogger();
  if (tarnix::Error err = tarnix::cmd::App(argc, argv)) {
    std::cout << err.message() << std::endl;
    LOG_FATAL("{}", err.message());
    EndProcess(1);
  }
  EndProcess(0);
}
