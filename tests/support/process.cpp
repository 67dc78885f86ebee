/*
 * Runs a program as a child with stdin, stdout and stderr on pipes and collects what it writes.
 * One poll loop feeds stdin_data and drains both output pipes, so neither side can stall on a full
 * pipe. The loop ends when both outputs reach end of file or the timeout passes and the child is
 * killed; the child is then reaped.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tarnix::test {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in[2], out[2], err[2];
  // Pipes are close-on-exec, so the child keeps only the copies dup2 puts on 0, 1 and 2; a failed
  // pipe gives a default result with exit_code -1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& name : opts.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    // Exit status 127 marks a failed chdir here or a failed execv below.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  ProcessResult result;
  size_t written = 0;
  int in_fd = in[1];
  // With no input, closing at once gives the child end of file on stdin.
  if (opts.stdin_data.empty()) CloseFd(in_fd);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // A child that exits without reading all its input makes write fail with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfds[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) pfds[n++] = {fds[i], POLLIN, 0};
    // A closed descriptor is -1, which poll skips, so each pipe keeps its fixed slot in the array.
    pfds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, for example one interrupted by a signal, just retries with the time left.
    if (poll(pfds, n, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r <= 0) {
        CloseFd(fds[i]);
      } else {
        sinks[i]->append(buf, static_cast<size_t>(r));
      }
    }
    if (in_fd >= 0 && (pfds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Input is closed once fully written or on a write error, so the child sees end of file.
      if (w < 0 || written == opts.stdin_data.size()) CloseFd(in_fd);
    }
  }
  CloseFd(in_fd);
  CloseFd(fds[0]);
  CloseFd(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tarnix::test
