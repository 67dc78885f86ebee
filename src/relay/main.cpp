// tarnix-relay: the signaling relay server.
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "relay/options.h"
#include "relay/server.h"
#include "relay/store.h"
#include "utils/log.h"

namespace {

// Every connection is a descriptor: allow as many as the system lets us.
void RaiseFileLimit() {
  // Raises only the soft limit, up to the hard one; if either call fails, the process keeps its
  // old limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void SetUpLogging(bool verbose) {
  // Logs go to stderr, which leaves stdout for the listening line printed below; the debug level
  // also turns on the per-request log.
  auto logger = spdlog::stderr_logger_mt("relay");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %s:%# %v");
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnix;
  // Argument and store errors exit with status 2, server setup and serving errors with status 1.
  auto config = relay::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!config) {
    std::fprintf(stderr, "tarnix-relay: %s\nTry tarnix-relay --help.\n",
                 config.error().message().c_str());
    return 2;
  }
  if (config->help) {
    std::fputs(relay::HelpText().c_str(), stdout);
    return 0;
  }
  SetUpLogging(config->verbose);
  RaiseFileLimit();
  // Writes to a client that went away fail with EPIPE instead of killing us.
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by the main thread alone, with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Blocked before any thread is created, so every thread started later inherits the mask and
  // these signals stay pending for sigwait. SIGUSR1 lets the serving thread wake the main thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto store = relay::MakeStore(config->store);
  if (!store) {
    std::fprintf(stderr, "tarnix-relay: %s\n", store.error().message().c_str());
    return 2;
  }
  // Only a warning: startup goes on with an unreachable Redis.
  if (!config->store.redis_url.empty() && !(*store)->Healthy()) {
    LOG_WARN("redis is not reachable yet; requests fail with 503 until it is");
  }
  auto server = relay::RelayServer::Create(config->server, std::move(*store));
  if (!server) {
    std::fprintf(stderr, "tarnix-relay: %s\n", server.error().message().c_str());
    return 1;
  }
  const auto& s = config->server;
  // An IPv6 host is put in brackets so the printed URL keeps a parseable form, e.g. ::1 prints as
  // [::1].
  std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  // port() reports the bound port, which differs from the option when port 0 was asked for; the
  // flush shows the line at once even when stdout is a pipe.
  std::printf("tarnix-relay listening on %s://%s:%d/\n", s.insecure_http ? "http" : "https",
              host.c_str(), (*server)->port());
  std::fflush(stdout);
  LOG_INFO("listening on {}:{} ({}, {} store, ttl {}s, at most {} entries, {} threads)", host,
           (*server)->port(), s.insecure_http ? "plain HTTP" : "TLS",
           config->store.redis_url.empty() ? "memory" : "redis", config->store.ttl.count(),
           config->store.max_entries, s.threads);

  Error serve_error;
  pthread_t main_thread = pthread_self();
  // serve_error is written only by this thread and read only after join, which orders the write
  // before the read.
  std::thread serving([&] {
    serve_error = (*server)->Serve();
    pthread_kill(main_thread, SIGUSR1);  // wakes the sigwait below
  });
  int sig = 0;
  // Blocks until SIGINT, SIGTERM or the SIGUSR1 sent when Serve returns on its own.
  sigwait(&signals, &sig);
  if (sig != SIGUSR1) LOG_INFO("signal {}: shutting down", sig);
  (*server)->Stop();
  serving.join();
  if (serve_error) {
    LOG_ERROR("{}", serve_error);
    return 1;
  }
  return 0;
}
