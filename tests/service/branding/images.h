// Small test images made with the image libraries themselves, and readers
// of the sizes that files declare, independent of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corv::brandingtest {

// A w by h picture with a colour gradient; with alpha, the left half is
// half transparent.
std::string PNG(int w, int h, bool alpha = false);
std::string JPEG(int w, int h, int quality = 85);
// A GIF with a 4-colour palette whose screen is screen_w by screen_h and
// whose one frame is w by h at (0, 0); index 3 is transparent.
std::string GIF(int w, int h, int screen_w = 0, int screen_h = 0);

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};
// From the IHDR chunk of a PNG; {0, 0} when it is not one.
Size PNGSize(std::string_view png);
// From the first start-of-frame marker of a JPEG; {0, 0} when none.
Size JPEGSize(std::string_view jpeg);
// The first entry of the first quantisation table (3 at quality 90 with
// the standard tables).
int JPEGFirstQuant(std::string_view jpeg);

// A copy of a PNG whose IHDR declares w by h (the CRC made good).
std::string WithPNGSize(std::string png, uint32_t w, uint32_t h);
// A copy of a JPEG whose start-of-frame declares w by h.
std::string WithJPEGSize(std::string jpeg, uint16_t w, uint16_t h);

}  // namespace corv::brandingtest
