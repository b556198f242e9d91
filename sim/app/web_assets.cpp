#include "web_assets.h"

#include <string>
#include <vector>

// The table the build writes from web/dist/ (cmake/embed_web_assets.cmake).
struct WebAssetFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const WebAssetFile kWebAssetFiles[];
extern const std::size_t kWebAssetFileCount;

namespace simapp {

namespace {

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

const std::vector<WebAsset>& Assets() {
  static const std::vector<WebAsset> assets = [] {
    std::vector<WebAsset> all;
    for (std::size_t i = 0; i < kWebAssetFileCount; ++i) {
      const WebAssetFile& f = kWebAssetFiles[i];
      all.push_back({f.name, WebAssetType(f.name), std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
    }
    return all;
  }();
  return assets;
}

}  // namespace

std::string_view WebAssetType(std::string_view name) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {{".html", "text/html; charset=utf-8"},
                {".js", "text/javascript; charset=utf-8"},
                {".mjs", "text/javascript; charset=utf-8"},
                {".css", "text/css; charset=utf-8"},
                {".json", "application/json"},
                {".map", "application/json"},
                {".svg", "image/svg+xml"},
                {".png", "image/png"},
                {".ico", "image/x-icon"},
                {".woff2", "font/woff2"},
                {".woff", "font/woff"},
                {".txt", "text/plain; charset=utf-8"}};
  for (const auto& t : kTypes) {
    if (EndsWith(name, t.extension)) return t.type;
  }
  return "application/octet-stream";
}

const WebAsset* FindWebAsset(std::string_view name) {
  for (const WebAsset& a : Assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace simapp
