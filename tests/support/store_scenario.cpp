#include "store_scenario.h"

#include <algorithm>
#include <cstdio>

#include "core/main_wdg.h"
#include "devices/hotswap_controller.h"

namespace storetest {

Image FormattedImage() {
  Image image;
  image.fill(0xFF);
  for (int i = 0; i < 16; ++i) image[i] = 0x00;
  image[0] = 1;
  image[1] = 27;
  image[2] = 1;
  image[3] = 120;
  return image;
}

Image UsedStore(uint8_t major, uint8_t minor) {
  Image img = FormattedImage();
  img[0] = major;
  img[1] = minor;
  img[2] = 3;
  img[3] = 200;
  PutEntry(img, 0, 40, 7, 3, 4, 5, 6, 7);
  img[4] = 1;
  img[0xFF] = 0;
  return img;
}

namespace {
int Ones(uint64_t v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}
}  // namespace

StoredEntry EntryInSlot(const Image& image, int slot) {
  const int a = 0x10 + 5 * slot;
  const uint32_t w =
      image[a] | (image[a + 1] << 8) | (image[a + 2] << 16) | (static_cast<uint32_t>(image[a + 3]) << 24);
  StoredEntry e;
  e.second = w & 0x3F;
  e.minute = (w >> 6) & 0x3F;
  e.hour = (w >> 12) & 0x1F;
  e.day = (w >> 17) & 0x1F;
  e.month = (w >> 22) & 0x0F;
  e.code = (w >> 26) & 0x3F;
  e.value = image[a + 4] & 0x7F;
  e.parityBit = (image[a + 4] & 0x80) != 0;
  e.onesInAll40Bits = Ones(w) + Ones(image[a + 4]);
  return e;
}

std::vector<StoredEntry> EntriesOldestFirst(const Image& image) {
  std::vector<StoredEntry> out;
  const int index = image[0x04];
  for (int n = 0; n < 40; ++n) {
    const StoredEntry e = EntryInSlot(image, (index + n) % 40);
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

void PutEntry(Image& image, int slot, int code, int value, int day, int month, int hour, int minute, int second) {
  const uint32_t w =
      second | (minute << 6) | (hour << 12) | (day << 17) | (month << 22) | (static_cast<uint32_t>(code) << 26);
  const int a = 0x10 + 5 * slot;
  for (int i = 0; i < 4; ++i) image[a + i] = static_cast<uint8_t>(w >> (8 * i));
  image[a + 4] = static_cast<uint8_t>(value & 0x7F);
  if ((Ones(w) + Ones(image[a + 4])) % 2 != 0) image[a + 4] |= 0x80;
}

std::vector<std::string> Violations(sim::Board& board) { return board.violations(); }

std::vector<BusEvent> DecodeBus(const PinHistory& scl, const PinHistory& sda, sim::Nanos from) {
  // Merge the edges in time order; at equal times the clock edge comes first
  // (a device answers on the falling clock edge at the same instant).
  struct Edge {
    sim::Nanos t;
    int line;  // 0 SCL, 1 SDA
    bool level;
  };
  std::vector<Edge> edges;
  for (const auto& e : scl) edges.push_back({e.first, 0, e.second});
  for (const auto& e : sda) edges.push_back({e.first, 1, e.second});
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& a, const Edge& b) { return a.t != b.t ? a.t < b.t : a.line < b.line; });
  std::vector<BusEvent> out;
  bool c = true, d = true, inTx = false;
  int bits = 0;
  uint16_t shift = 0;
  sim::Nanos lastRise = 0, minP = 0, maxP = 0;
  for (const Edge& e : edges) {
    if (e.line == 0) {
      c = e.level;
      if (e.t < from) continue;
      if (c && inTx) {  // sample on the rising edge
        if (bits > 0) {
          const sim::Nanos p = e.t - lastRise;
          if (bits == 1 || p < minP) minP = p;
          if (bits == 1 || p > maxP) maxP = p;
        }
        lastRise = e.t;
        shift = static_cast<uint16_t>((shift << 1) | (d ? 1 : 0));
        if (++bits == 9) {
          BusEvent ev{BusEvent::Byte, static_cast<uint8_t>(shift >> 1), (shift & 1) == 0, e.t, minP, maxP};
          out.push_back(ev);
          bits = 0;
          shift = 0;
        }
      }
    } else {
      const bool old = d;
      d = e.level;
      if (e.t < from || !c || old == d) continue;
      if (!d) {
        out.push_back({BusEvent::Start, 0, false, e.t});
        inTx = true;
      } else {
        out.push_back({BusEvent::Stop, 0, false, e.t});
        inTx = false;
      }
      bits = 0;
      shift = 0;
    }
  }
  return out;
}

std::string BusText(const std::vector<BusEvent>& events) {
  std::string s;
  for (const BusEvent& e : events) {
    if (!s.empty()) s += ' ';
    if (e.kind == BusEvent::Start) s += 'S';
    else if (e.kind == BusEvent::Stop) s += 'P';
    else {
      char b[8];
      std::snprintf(b, sizeof b, "%02X%c", e.byte, e.ack ? '+' : '-');
      s += b;
    }
  }
  return s;
}

}  // namespace storetest
