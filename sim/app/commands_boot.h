// The chip's flash image file of board-sim (--flash FILE): how the board's
// flash is tied to it.
#pragma once
#include <string>

#include "board.h"

namespace simapp {

// Loads the flash from `path` (a missing file starts from the built image
// and is created, with its directory) and writes every change of the flash
// back to it, by the rules of StateFile (state_file.h). False with the
// reason when the file cannot be read or written.
bool UseFlashFile(sim::Board& board, const std::string& path, std::string* error);
// The serial adapter takes the frame format of the chip's USART each time
// the USART is enabled, until `serial-mode` sets one of its own.
void FollowChipFrameFormat(sim::Board& board);

}  // namespace simapp
