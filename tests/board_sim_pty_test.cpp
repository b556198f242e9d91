// board-sim as a user starts it: a serial client nobody here wrote
// (pyserial) opens the printed pseudo-terminal and talks to the firmware.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
  std::FILE* stdoutFile = nullptr;
};

Child Start(const std::string& program, const char* arg) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Keep the user's own EEPROM state file out of the test.
    char stateDir[] = "/tmp/board-sim-test-XXXXXX";
    if (mkdtemp(stateDir) != nullptr) {
      setenv("XDG_STATE_HOME", stateDir, 1);
      setenv("XDG_RUNTIME_DIR", stateDir, 1);  // and its default host I2C socket
    }
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[1]);
    close(out[0]);
    execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return Child{pid, in[1], fdopen(out[0], "r")};
}

}  // namespace

TEST(BoardSimProgram, PyserialClientGetsTheVersionOverThePseudoTerminal) {
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null"), 0) << "python3-serial is not installed";
  Child sim = Start(std::string(BINARY_DIR) + "/sim/app/board-sim", nullptr);
  ASSERT_GT(sim.pid, 0);
  char buffer[512] = {};
  ASSERT_NE(std::fgets(buffer, sizeof buffer, sim.stdoutFile), nullptr) << "board-sim printed nothing";
  const std::string first = buffer;
  const std::string prefix = "serial console on ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string path = first.substr(prefix.size(), first.find(' ', prefix.size()) - prefix.size());

  const std::string client = "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/pty_client.py " + path;
  std::FILE* run = popen(client.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string printed;
  while (std::fgets(buffer, sizeof buffer, run) != nullptr) printed += buffer;
  const int status = pclose(run);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed, "SwVer KV8462 V1.27\n");

  ASSERT_EQ(write(sim.stdinFd, "quit\n", 5), 5);
  close(sim.stdinFd);
  int exitStatus = 0;
  ASSERT_EQ(waitpid(sim.pid, &exitStatus, 0), sim.pid);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << "board-sim exit status " << exitStatus;
  std::fclose(sim.stdoutFile);
}
