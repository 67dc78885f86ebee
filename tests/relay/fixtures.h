// Helpers for tests that talk to a real tarnix-relay, a real redis-server or
// a scripted raw HTTP peer, all on loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace tarnix::test {

using namespace std::chrono_literals;

// A CA and a server certificate for 127.0.0.1, made once per test program
// and removed when it exits.
inline const std::string& TestPkiDir() {
  // Dir is a function-local static, so the PKI is made on the first call only and removed by its
  // destructor at program exit. If mkdtemp or the script fails, path stays empty and every caller
  // gets an empty string.
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/tarnix-pki-XXXXXX";
      if (!mkdtemp(tmpl)) return;
      std::string cmd = "bash '" + SourcePath("tests/support/pki.sh") + "' '" + tmpl + "'";
      if (std::system(cmd.c_str()) == 0) {
        path = tmpl;
      } else {
        std::filesystem::remove_all(tmpl);
      }
    }
    ~Dir() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
  };
  static const Dir dir;
  return dir.path;
}

inline int FreeLoopbackPort() {
  // Binding to port 0 makes the kernel choose a free loopback port, which getsockname reads back.
  // The socket is closed before returning, so the number was known free only at that moment;
  // RedisProcess::Start tries again when redis-server exits.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process with its stdout on a pipe and its stderr in a log file.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv) {
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
    int out[2];
    // Both pipe ends are close-on-exec, so only the dup2 copy on fd 1 reaches the program.
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    char log_tmpl[] = "/tmp/tarnix-child-XXXXXX";
    int log = mkstemp(log_tmpl);
    // The log path is recorded before spawning, so the destructor unlinks the file even when the
    // spawn fails.
    child->log_path_ = log_tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&child->pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or reads would never see end of file after
    // the child exits.
    close(out[1]);
    close(log);
    child->out_fd_ = out[0];
    if (rc != 0) {
      // Leaving pid_ at -1 keeps the destructor from signalling or waiting on a process that never
      // started.
      child->pid_ = -1;
      return nullptr;
    }
    return child;
  }

  ~ChildProcess() {
    // A child not yet reaped by Wait is killed and then reaped, so it leaves no zombie.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (!log_path_.empty()) unlink(log_path_.c_str());
  }

  // One line of stdout, without its newline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered lines are returned before the pipe is read again. Bytes after the newline stay in
      // buf_ for the next call, so reading "a\nb" returns "a" and keeps "b".
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      // A poll timeout or error loops back to the deadline check, which returns nullopt once time
      // is up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(out_fd_, tmp, sizeof tmp);
      // End of file or a read error returns nullopt, and any unterminated tail stays in buf_.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // exit.
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }

  // The exit status, or nullopt if still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Wait(0ms) checks once and returns nullopt if the child still runs. After exit, each call
    // returns the cached status at once.
    while (!exited_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is reported as 128 plus the signal number, so SIGKILL gives 137 and
        // SIGTERM gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  std::string Log() const {
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buf_;
  std::string log_path_;
  bool exited_ = false;
  int status_ = -1;
};

// A tarnix-relay on 127.0.0.1 and a free port, TLS with the test PKI unless
// "--insecure-http" is among the arguments.
class RelayProcess {
 public:
  static std::unique_ptr<RelayProcess> Start(std::vector<std::string> extra = {}) {
    // Listening on port 0 lets the relay pick its own port, which is read from its first stdout
    // line as the digits after the last colon.
    std::vector<std::string> argv = {BinaryPath("tarnix-relay"), "--listen", "127.0.0.1:0"};
    bool plain = std::find(extra.begin(), extra.end(), "--insecure-http") != extra.end();
    if (!plain) {
      argv.insert(argv.end(),
                  {"--cert", TestPkiDir() + "/server.pem", "--key", TestPkiDir() + "/server.key"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto relay = std::unique_ptr<RelayProcess>(new RelayProcess);
    relay->process = ChildProcess::Spawn(argv);
    if (!relay->process) return nullptr;
    auto line = relay->process->ReadLine(10s);
    if (!line) {
      ADD_FAILURE() << "relay did not start: " << relay->process->Log();
      return nullptr;
    }
    auto colon = line->rfind(':');
    relay->port = std::atoi(line->c_str() + colon + 1);
    relay->base_url =
        std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(relay->port) + "/";
    return relay;
  }

  std::string ca_file() const { return TestPkiDir() + "/ca.pem"; }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>(base_url.substr(0, base_url.size() - 1));
    c->set_ca_cert_path(ca_file().c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5s);
    c->set_read_timeout(10s);
    return c;
  }

  std::unique_ptr<ChildProcess> process;
  int port = 0;
  std::string base_url;
};

// A throwaway redis-server on a free loopback port.
class RedisProcess {
 public:
  static std::unique_ptr<RedisProcess> Start(int port = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto r = std::unique_ptr<RedisProcess>(new RedisProcess);
      // Port 0 means a fresh free port on each attempt. A fixed port, as after a restart, is
      // retried on the same number with a 200 ms pause between tries.
      r->port = port ? port : FreeLoopbackPort();
      // Saving and the append-only file are both off, so a restarted server starts with no keys.
      r->process = ChildProcess::Spawn({"redis-server", "--port", std::to_string(r->port), "--bind",
                                        "127.0.0.1", "--save", "", "--appendonly", "no"});
      if (r->process && r->WaitReady()) return r;
      if (port) std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }

  ~RedisProcess() {
    if (process) {
      process->Signal(SIGKILL);
      process->Wait(5s);
    }
  }

  std::unique_ptr<ChildProcess> process;
  int port = 0;

 private:
  bool WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A child that has already exited ends the wait at once, and Start counts that as a failed
      // attempt.
      if (process->Wait(0ms)) return false;  // exited: port taken?
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      std::string reply;
      // An inline PING must be answered with the simple string +PONG. A refused connection leaves
      // reply empty, and the loop sleeps 50 ms and retries with a new socket.
      if (up && write(fd, "PING\r\n", 6) == 6) {
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) reply.assign(buf, static_cast<size_t>(n));
      }
      close(fd);
      if (reply.starts_with("+PONG")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// A loopback TCP peer that answers each request with the next scripted raw
// response (then closes the connection), and records what it received.
class ScriptedHttpPeer {
 public:
  ScriptedHttpPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_fd_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedHttpPeer() {
    // stop_ is set and the listening socket shut down so the blocked accept fails and Run returns.
    // The thread is joined before the descriptor is closed.
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }

  // A full response with this status line and body.
  static std::string Response(const std::string& status_line, const std::string& body) {
    // Response("200 OK", "hi") gives Content-Length: 2 and Connection: close, so the client reads
    // exactly the body and does not reuse the connection.
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  void Push(std::string raw) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(raw));
  }
  // Served when the script is empty.
  void SetDefault(std::string raw) {
    std::lock_guard lock(mu_);
    default_ = std::move(raw);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Run() {
    // Connections are served one at a time, with one request and one reply each. The request is
    // recorded before the reply is chosen.
    while (!stop_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string req = ReadRequest(fd);
      std::string reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        } else {
          reply = default_;
        }
      }
      for (size_t off = 0; off < reply.size();) {
        // send may write only part of the reply, so the loop resumes from off. MSG_NOSIGNAL turns
        // a vanished client into an error instead of a SIGPIPE.
        ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Half-closing marks the end of the reply. The client's remaining input is then drained
      // under a one-second receive timeout, because closing a socket that holds unread input makes
      // the kernel send a reset that can discard the reply.
      shutdown(fd, SHUT_WR);
      char sink[4096];
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
    }
  }

  static std::string ReadRequest(int fd) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    // Reads until the header block is complete and then until the body announced by Content-Length
    // is in, or until the peer closes.
    while (need == std::string::npos || req.size() < need) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        std::string lower = req.substr(0, end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto cl = lower.find("content-length:"); cl != std::string::npos) {
          // The header is searched case-insensitively. 15 is the length of "content-length:", and
          // strtoul skips the space after it. With the blank line starting at index 100 and
          // Content-Length: 5, need is 100 + 4 + 5 = 109.
          length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
        }
        need = end + 4 + length;
      }
    }
    return req;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::string> script_;
  // Until SetDefault is called, an empty script gets a 404 with an empty body.
  std::string default_ = Response("404 Not Found", "");
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarnix::test
