// Load on tarnix-relay: N concurrent clients, each on its own keep-alive TLS
// connection, doing whole rendezvous (POST offer, GET offer, POST answer,
// GET answer) against a relay on loopback. Reports rendezvous per second and
// latency percentiles per configuration, and every figure as a ratio to the
// first configuration measured in the same run.
//
// Usage: relay_load_bench --relay BIN --pki DIR [--seconds S] [--clients 50,500]
//                         [--stores memory,redis] [--threads 4,16]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/http_req.h"

// posix_spawnp passes this environment to the spawned processes.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string relay_bin;
  std::string pki;
  int seconds = 10;
  std::vector<int> clients = {50, 500};
  std::vector<std::string> stores = {"memory", "redis"};
  // A single empty entry means one pass that gives the relay no --threads option.
  std::vector<std::string> threads = {""};  // "": the relay's default
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  // Each comma-separated part becomes one entry, so "4,16" gives {"4", "16"}.
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

// A child process, killed and reaped when this goes away.
class Child {
 public:
  // stdin and stderr of the child go to /dev/null. stdout goes to a pipe when captured, otherwise
  // to /dev/null too.
  Child(const std::vector<std::string>& argv, bool capture_stdout) {
    int out[2] = {-1, -1};
    // If the pipe cannot be made, the constructor returns with pid_ at -1, so ok() is false.
    if (capture_stdout && pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture_stdout) {
      // dup2 onto fd 1 clears close-on-exec for that fd in the child only. The other pipe ends
      // still close on exec.
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH, so "redis-server" needs no full path. On failure pid_ becomes -1
    // and ok() reports it.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (capture_stdout) {
      // The parent closes its write end, so a read on out_ sees EOF once the child exits.
      close(out[1]);
      out_ = out[0];
    }
  }
  // SIGTERM and then waitpid make sure no relay or Redis outlives its configuration in the loop.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool ok() const { return pid_ > 0; }
  // Reads one byte at a time, so nothing past the newline is consumed. The 100 ms poll lets the
  // deadline be checked again even while the child prints nothing.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      // EOF or a read error returns nullopt, and any partial line is discarded.
      if (read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

int FreePort() {
  // Lets the kernel pick: bind to port 0 and read it back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed before returning, so the port is free when the caller passes it on.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One client: a keep-alive connection, requests one after the other.
class Client {
 public:
  Client(std::string base, const std::string& ca) : base_(std::move(base)) {
    h_ = curl_easy_init();
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeout, which multithreaded use requires.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    // A header given with no value stops libcurl from sending that header. This removes the
    // default Content-Type and the Expect: 100-continue round trip on POST.
    headers_ = curl_slist_append(nullptr, "Content-Type:");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }

  // The status, or -1 on a transport failure.
  long Request(const std::string& path, const std::string* post) {
    // The same easy handle is reused for every request, so libcurl keeps the connection open
    // between them.
    body_.clear();
    std::string url = base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (post) {
      // POSTFIELDS does not copy the data, so `post` must stay valid until curl_easy_perform
      // returns. It does, since the call is synchronous.
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, post->data());
    } else {
      // HTTPGET switches the handle back to GET after an earlier POST.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h_) != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

  // One rendezvous is four requests on a new id. Each GET must return 200 and exactly the body
  // that was posted, otherwise it counts as failed.
  bool Rendezvous(const std::string& offer, const std::string& answer) {
    std::string id = tarnix::utils::NewLinkId();
    if (Request("offer/" + id, &offer) != 200) return false;
    if (Request("offer/" + id, nullptr) != 200 || body_ != offer) return false;
    if (Request("answer/" + id, &answer) != 200) return false;
    return Request("answer/" + id, nullptr) == 200 && body_ == answer;
  }

 private:
  // Appends each chunk to body_ and returns its full size. Returning less would make libcurl abort
  // the transfer.
  static size_t OnBody(char* p, size_t s, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, s * n);
    return s * n;
  }
  std::string base_;
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

struct Figures {
  std::string name;
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  uint64_t done = 0, failed = 0;
};

Figures Measure(const std::string& name, const std::string& base, const std::string& ca,
                int clients, int seconds) {
  // Blobs of the size a real offer has (a few candidates): ~1.5 KB of Base64.
  const std::string offer(1500, 'O');
  // The bodies are the same each time, so the GET checks in Rendezvous compare against known
  // bytes.
  const std::string answer(1300, 'A');
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<uint64_t> failed{0};
  std::mutex mu;
  std::vector<double> latencies;
  // The barrier counts every client plus the main thread. Measuring starts only after every
  // connection has done its unmeasured first rendezvous.
  std::barrier warm(clients + 1);

  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client client(base, ca);
      // The first rendezvous opens the connection (TCP + TLS); not measured.
      if (!client.Rendezvous(offer, answer)) failed++;
      warm.arrive_and_wait();
      std::vector<double> mine;
      while (!stop) {
        auto t0 = Clock::now();
        bool ok = client.Rendezvous(offer, answer);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Rendezvous that finish outside the window are dropped, whether they succeed or fail. A
        // rendezvous in flight when the window closes is not counted.
        if (!measuring) continue;
        if (ok) {
          mine.push_back(ms);
        } else {
          failed++;
        }
      }
      // Each thread collects its own latencies and merges them once at the end, so the shared lock
      // is not taken per request.
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  warm.arrive_and_wait();
  measuring = true;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // measuring is cleared before stop, so rendezvous that finish while threads wind down are left
  // out.
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();

  Figures f;
  f.name = name;
  f.done = latencies.size();
  f.failed = failed;
  // The rate counts only successful rendezvous in the window: 12,000 in 10.0 s gives 1,200 per
  // second.
  f.per_second = static_cast<double>(f.done) / elapsed;
  std::sort(latencies.begin(), latencies.end());
  // The index is p × count, clamped to the last element. With 200 sorted samples, p99 is index 198
  // and p50 is index 100.
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<size_t>(p * static_cast<double>(latencies.size())))];
  };
  f.p50_ms = pct(0.50);
  f.p99_ms = pct(0.99);
  f.max_ms = latencies.empty() ? 0 : latencies.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Options come in key-value pairs. A trailing key with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--relay") {
      o.relay_bin = v;
    } else if (k == "--pki") {
      o.pki = v;
    } else if (k == "--seconds") {
      o.seconds = std::atoi(v.c_str());
    } else if (k == "--clients") {
      o.clients.clear();
      for (auto& c : Split(v)) o.clients.push_back(std::atoi(c.c_str()));
    } else if (k == "--stores") {
      o.stores = Split(v);
    } else if (k == "--threads") {
      o.threads = Split(v);
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.relay_bin.empty() || o.pki.empty()) {
    std::fprintf(stderr,
                 "usage: relay_load_bench --relay BIN --pki DIR [--seconds S] "
                 "[--clients 50,500] [--stores memory,redis] [--threads 4,16]\n");
    return 2;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // The soft limit on open files is raised to the hard limit, since each client holds its own
    // connection.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // With SIGPIPE ignored, a write on a closed connection returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<Figures> results;
  for (const auto& store : o.stores) {
    std::unique_ptr<Child> redis;
    std::string redis_url;
    if (store == "redis") {
      // Redis gets a free loopback port. Saving and the append-only file are turned off, so the
      // store stays in memory.
      int port = FreePort();
      redis = std::make_unique<Child>(
          std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind",
                                   "127.0.0.1", "--save", "", "--appendonly", "no"},
          false);
      // There is no readiness check. The 300 ms sleep gives Redis time to start listening.
      std::this_thread::sleep_for(300ms);
      redis_url = "redis://127.0.0.1:" + std::to_string(port);
    }
    // Every store, thread setting and client count is run, each against a newly started relay.
    for (const auto& threads : o.threads) {
      for (int clients : o.clients) {
        // The relay listens on port 0. The URL it prints on its first stdout line gives the real
        // port.
        std::vector<std::string> argv = {o.relay_bin,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         o.pki + "/server.pem",
                                         "--key",
                                         o.pki + "/server.key",
                                         "--ttl",
                                         "120",
                                         "--max-entries",
                                         "10000000"};
        if (!threads.empty()) argv.insert(argv.end(), {"--threads", threads});
        if (!redis_url.empty()) argv.insert(argv.end(), {"--redis", redis_url});
        Child relay(argv, true);
        auto line = relay.ReadLine(10s);
        if (!relay.ok() || !line) {
          std::fprintf(stderr, "relay did not start\n");
          return 1;
        }
        std::string base = line->substr(line->find("https://"));
        std::string name = store + ", " + (threads.empty() ? "default" : threads) + " thr, " +
                           std::to_string(clients) + " cl";
        std::fprintf(stderr, "measuring %s for %d s...\n", name.c_str(), o.seconds);
        results.push_back(Measure(name, base, o.pki + "/ca.pem", clients, o.seconds));
      }
    }
  }

  // Every ratio compares against the first configuration, by default memory with 50 clients: a
  // rate ratio of 0.50 means half its rendezvous per second.
  const Figures& base = results.front();
  std::printf("%-28s %12s %9s %9s %9s %9s %8s %10s %10s\n", "configuration", "rendezvous/s",
              "p50 ms", "p99 ms", "max ms", "done", "failed", "rate x", "p99 x");
  bool any_failed = false;
  for (const auto& f : results) {
    std::printf("%-28s %12.0f %9.1f %9.1f %9.1f %9llu %8llu %10.2f %10.2f\n", f.name.c_str(),
                f.per_second, f.p50_ms, f.p99_ms, f.max_ms, static_cast<unsigned long long>(f.done),
                static_cast<unsigned long long>(f.failed), f.per_second / base.per_second,
                f.p99_ms / base.p99_ms);
    any_failed |= f.failed > 0;
  }
  std::printf("(ratios against \"%s\", measured in the same run)\n", base.name.c_str());
  curl_global_cleanup();
  // Any failed rendezvous in any configuration makes the exit status 1.
  return any_failed ? 1 : 0;
}
