#include "board_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace boardsimtest {

namespace {
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string ProgramIn(const std::string& binaryDir) { return binaryDir + "/sim/app/board-sim"; }
}  // namespace

std::string Program() { return ProgramIn(BINARY_DIR); }

Process Start(const std::string& binaryDir, const std::vector<std::string>& args, const std::string& stateDir,
              const StartOptions& options) {
  const int inputFile = options.inputFile.empty() ? -1 : open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (!options.inputFile.empty() && inputFile < 0) return {};
  int in[2], out[2], err[2];
  // Close-on-exec: a second board-sim (or any program the test starts) must
  // not hold this one's input open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all = options.wrapper;
  all.push_back(ProgramIn(binaryDir));
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_STATE_HOME", stateDir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", stateDir.c_str(), 1);  // its default host I2C socket
    dup2(inputFile >= 0 ? inputFile : in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(options.errorToOutput ? out[1] : err[1], STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], inputFile}) {
      if (fd >= 0) close(fd);
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(all[0].c_str(), argv.data());
    _exit(127);
  }
  if (inputFile >= 0) close(inputFile);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return Process{pid, in[1], out[0], err[0]};
}

bool ReadUntil(int fd, const std::string& text, std::string* got, double seconds) {
  const auto start = Clock::now();
  while (got->find(text) == std::string::npos) {
    const double left = seconds - SecondsSince(start);
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return got->find(text) != std::string::npos;
    got->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

int Finish(Process& p, std::string* out, std::string* err, double seconds) {
  if (p.in >= 0) close(p.in);
  p.in = -1;
  const auto start = Clock::now();
  bool killed = false;
  for (;;) {
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    int open = 0;
    for (auto& f : fds) open += f.fd >= 0;
    if (open == 0) break;
    if (!killed && SecondsSince(start) > seconds) {
      kill(p.pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, 100) <= 0) continue;
    std::string* to[2] = {out, err};
    int* fd[2] = {&p.out, &p.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(*fd[i], buffer, sizeof buffer);
      if (n > 0) {
        to[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(*fd[i]);
        *fd[i] = -1;
      }
    }
  }
  int status = 0;
  waitpid(p.pid, &status, 0);
  if (killed) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Run RunToEnd(const std::vector<std::string>& args, const std::string& stateDir, const StartOptions& options,
             double seconds) {
  Run run;
  Process p = Start(BINARY_DIR, args, stateDir, options);
  if (p.pid <= 0) return run;
  run.status = Finish(p, &run.out, &run.err, seconds);
  return run;
}

}  // namespace boardsimtest
