// The host's i2c-tools 4.3 (i2cdetect, i2cget, i2cset, i2cdump, i2ctransfer)
// on the simulated host processor: same arguments, same output and error
// texts, same exit codes and the same bus transactions as the Debian tools
// on bus 1 (the host's bus, the chip's I2C1), which tests/board_sim_i2c_tools_test
// checks against the real tools through the host I2C socket. SMBus accesses
// are made of I2C messages the way the Linux I2C core emulates them, PEC
// included. There is no confirmation prompt: every command behaves as if -y
// were given. Not imitated: i2ctransfer's p (pseudo-random) data suffix,
// i2cdump's banks other than 0, i2cdetect -l (lists nothing).
//
// Plus `unlock`: the write-unlock handshake of the supervisor's register
// window (read the key at 144, write it back to 148-151).
//
// `args` are the words after the command name. Normal output goes to `out`,
// diagnostics to `err`; the result is the tool's exit code.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace sim {

class HostProcessor;

constexpr int kHostI2cBus = 1;

int I2cDetectTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int I2cGetTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int I2cSetTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int I2cDumpTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int I2cTransferTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int UnlockWindowTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sim
