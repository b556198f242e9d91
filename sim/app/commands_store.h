// The EEPROM image file of board-sim: where it lives by default and how the
// board's EEPROM is tied to it.
#pragma once
#include <string>

#include "board.h"
#include "state_file.h"

namespace simapp {

// Creates the directory and its parents; false when one cannot be made.
bool MakeDirs(const std::string& dir);
// $XDG_STATE_HOME/board-sim/eeprom.bin, or ~/.local/state/board-sim/eeprom.bin.
std::string DefaultEepromFile();
// Loads the image from `path` (a missing file starts blank and is created,
// with its directory) and writes every change of the EEPROM back to it, by
// the rules of StateFile (state_file.h). False with the reason when the
// file cannot be read or written.
bool UseEepromFile(sim::Board& board, const std::string& path, std::string* error);
// True once a save of a state file (the EEPROM's or the flash's) failed
// (reported on stderr when it happened); board-sim's exit status then says so.
bool StateSaveFailed();
// Saves `image` to `file`; a failure is reported at once on stderr (a
// reason the same as `*lastReason`, the previous one, is not repeated) and
// counts for StateSaveFailed.
void SaveStateOrReport(StateFile& file, const std::vector<uint8_t>& image, std::string* lastReason);

}  // namespace simapp
