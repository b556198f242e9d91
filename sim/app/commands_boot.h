// The chip's flash image file of board-sim: where it lives by default and
// how the board's flash is tied to it.
#pragma once
#include <string>

#include "board.h"

namespace simapp {

// flash.bin beside the EEPROM's default state file.
std::string DefaultFlashFile();
// flash.bin in the directory of `file`.
std::string FlashFileBeside(const std::string& file);
// Loads the flash from `path` (a missing file starts from the built image
// and is created) and keeps the file current. Creates the directory.
bool UseFlashFile(sim::Board& board, const std::string& path, std::string* error);

}  // namespace simapp
