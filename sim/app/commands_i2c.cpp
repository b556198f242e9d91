// Console commands for the host's I2C bus (bus 1): i2c-tools' i2cdetect,
// i2cget, i2cset, i2cdump and i2ctransfer as the host would run them, and `unlock`, the
// write-unlock handshake of the register window.
#include "console.h"
#include "i2c_tools/host_i2c_tools.h"

namespace simapp {
namespace {

using Tool = int (*)(sim::HostProcessor&, const std::vector<std::string>&, std::ostream&, std::ostream&);

// The tools print their own errors, as i2c-tools do; the console shows both
// output and diagnostics.
ConsoleHandler Run(const char* name, Tool tool) {
  return [name, tool](ConsoleContext& ctx, const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    if (!words.empty() && words.front() == name) words.erase(words.begin());
    tool(ctx.board.host(), words, ctx.out, ctx.out);
    return true;
  };
}

const ConsoleCommandRegistration kI2cDetect("i2cdetect", "i2cdetect [-y] [-a] [-q|-r] 1 [FIRST LAST]",
                                            "probe the chips on the host's I2C bus, as i2c-tools' i2cdetect",
                                            Run("i2cdetect", sim::I2cDetectTool));
const ConsoleCommandRegistration kI2cGet("i2cget", "i2cget [-y] [-a] 1 CHIP-ADDRESS [DATA-ADDRESS [MODE [LENGTH]]]",
                                         "read from a chip on the host's I2C bus, as i2c-tools' i2cget",
                                         Run("i2cget", sim::I2cGetTool));
const ConsoleCommandRegistration kI2cSet(
    "i2cset", "i2cset [-y] [-r] [-m MASK] [-a] 1 CHIP-ADDRESS DATA-ADDRESS [VALUE]... [MODE]",
    "write to a chip on the host's I2C bus, as i2c-tools' i2cset", Run("i2cset", sim::I2cSetTool));
const ConsoleCommandRegistration kI2cDump("i2cdump", "i2cdump [-y] [-r FIRST-LAST] [-a] 1 CHIP-ADDRESS [MODE]",
                                          "dump a chip's registers on the host's I2C bus, as i2c-tools' i2cdump",
                                          Run("i2cdump", sim::I2cDumpTool));
const ConsoleCommandRegistration kI2cTransfer("i2ctransfer",
                                              "i2ctransfer [-y] [-v] [-a] 1 DESC [DATA] [DESC [DATA]]...",
                                              "send I2C messages on the host's bus, as i2c-tools' i2ctransfer",
                                              Run("i2ctransfer", sim::I2cTransferTool));
const ConsoleCommandRegistration kUnlock("unlock", "unlock",
                                         "write-unlock the register window: read the key at 144, write it to 148-151",
                                         Run("unlock", sim::UnlockWindowTool));

}  // namespace
}  // namespace simapp
