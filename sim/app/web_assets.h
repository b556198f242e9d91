// The front panel's files (web/dist/), built into board-sim: the web server
// serves only these, by their exact names, and reads nothing from disk.
#pragma once
#include <cstddef>
#include <string_view>

namespace simapp {

struct WebAsset {
  std::string_view name;  // its path under web/dist/: "index.html", "assets/panel.js"
  std::string_view type;  // the Content-Type it is served with
  std::string_view bytes;
};

// The file of that exact name, or nullptr.
const WebAsset* FindWebAsset(std::string_view name);
// The Content-Type for a file name, by its extension.
std::string_view WebAssetType(std::string_view name);

}  // namespace simapp
