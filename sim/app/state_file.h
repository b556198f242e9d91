// A state file of board-sim: a fixed-size image of a part that keeps its
// contents across runs (the EEPROM's 256 bytes), read when the program
// starts and written back after every change. The user's file is never
// destroyed: a file that cannot be read, is not a regular file or is not
// writable is refused with the reason; a symbolic link is followed and its
// target written; the file keeps its mode; each save replaces the file in
// one step (a temporary file beside the target, then a rename), or, where
// the directory takes no new file, rewrites the file in place. The file
// opened is locked (flock) while it is in use: a second program on the same
// file is refused instead of overwriting the first one's state; each new
// file of a save is locked before it takes the old one's place, also when
// the console's save names the file the program holds itself: the lock
// lasts as long as the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simapp {

class StateFile {
 public:
  // `kind` names the contents in messages ("EEPROM image"), `option` the
  // program option that gives another file ("--eeprom").
  StateFile(std::string kind, size_t size, std::string option = "--eeprom")
      : kind_(std::move(kind)), size_(size), option_(std::move(option)) {}
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Opens `path` (its directory is created): `*contents` gets the stored
  // image, or stays empty when there is no file yet. Then writes `initial`
  // (the stored image, or the part's blank contents) once, so that a path
  // that cannot be written is refused now, not after the first change.
  // False with the reason.
  bool open(const std::string& path, const std::vector<uint8_t>& blank, std::vector<uint8_t>* contents,
            std::string* error);
  // Writes the image to the file opened. False with the reason.
  bool save(const std::vector<uint8_t>& image, std::string* error);
  // The file written: the path given with every symbolic link followed.
  const std::string& target() const { return target_; }

  // One-off reads and writes of an image file with the same rules (the
  // console's load and save commands).
  static bool read(const std::string& path, const std::string& kind, size_t size, std::vector<uint8_t>* image,
                   bool* exists, std::string* error);
  // `locked`: the file written stays locked through this descriptor (-1
  // where the file was rewritten in place: the old lock holds). Without
  // it, a write onto a file this program holds open is that file's save
  // (its lock moves on to the new file), and one onto a file another
  // board-sim holds is refused.
  static bool write(const std::string& path, const std::vector<uint8_t>& image, std::string* error,
                    int* locked = nullptr);

 private:
  std::string kind_;
  size_t size_;
  std::string option_;
  std::string target_;
  int lockFd_ = -1;
  bool lock(const std::string& path, std::string* error);
  void registerOpen();  // listed among the program's open files (while it holds a lock)
};

}  // namespace simapp
