/*
 * Builds small PNG, JPEG and GIF files in memory, and reads or rewrites the size fields of such
 * files at byte level. PNG and JPEG encode one shared gradient, while GIF draws its own blocks of
 * palette indexes. The readers and patchers walk the bytes by hand without calling the image
 * libraries, so a test can hold an encoder's output against them. One search for the JPEG frame
 * header serves both the size reader and the size patcher.
 */
#include "service/branding/images.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace corv::brandingtest {

namespace {

// Red climbs from 0 to 255 across and green does so downwards: at width 4, column 1 gets 255 / 3 =
// 85. A side of 1 divides by 1 instead of 0. Rows are packed without padding, as both encoders
// below rely on.
std::vector<uint8_t> Pixels(int w, int h, int channels, bool alpha) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * channels];
      p[0] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
      // The half is rounded down: at width 7 columns 0 to 2 get 128, and at width 1 none does.
      if (channels == 4) p[3] = (alpha && x < w / 2) ? 128 : 255;
    }
  }
  return px;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in without a branch.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

void Put32(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

uint32_t Get32(std::string_view s, size_t at) {
  // Going through uint8_t first keeps a byte of 0x80 or more from being sign-extended into the
  // higher bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The offset of the first start-of-frame marker's length field, or npos.
size_t SOF(std::string_view j) {
  size_t i = 2;
  while (i + 4 <= j.size()) {
    if (static_cast<uint8_t>(j[i]) != 0xff) return std::string::npos;
    uint8_t m = static_cast<uint8_t>(j[i + 1]);
    // C4, C8 and CC lie inside the range but do not start a frame.
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) return i + 2;
    size_t len = static_cast<uint8_t>(j[i + 2]) << 8 | static_cast<uint8_t>(j[i + 3]);
    // The length counts its own two bytes but not the two of the marker.
    i += 2 + len;
  }
  return std::string::npos;
}

int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

}  // namespace

std::string PNG(int w, int h, bool alpha) {
  auto px = Pixels(w, h, alpha ? 4 : 3, alpha);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the second call writes the file. A row
  // stride of 0 means packed rows.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr))
    throw std::runtime_error("png");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png");
  }
  out.resize(size);
  return out;
}

std::string JPEG(int w, int h, int quality) {
  auto px = Pixels(w, h, 3, false);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The library allocates and may replace this buffer, so buf and size are final only after
  // jpeg_finish_compress, and free releases it.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &px[static_cast<size_t>(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

std::string GIF(int w, int h, int screen_w, int screen_h) {
  if (screen_w == 0) screen_w = w;
  if (screen_h == 0) screen_h = h;
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  if (!gif) throw std::runtime_error("gif open");
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, screen_w, screen_h, 2, 0, map) == GIF_ERROR)
    throw std::runtime_error("gif screen");
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 3;
  gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
  GifByteType ext[4];
  size_t n = EGifGCBToExtension(&gcb, ext);
  // A graphics control extension applies to the image that follows, so it must come before the
  // image descriptor.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  if (EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_ERROR) throw std::runtime_error("gif image");
  std::vector<GifPixelType> line(w);
  for (int y = 0; y < h; y++) {
    // Blocks of 4 by 4 pixels step through the palette: x = 12, y = 0 gives 3, the transparent
    // index.
    for (int x = 0; x < w; x++) line[x] = static_cast<GifPixelType>((x / 4 + y / 4) % 4);
    EGifPutLine(gif, line.data(), w);
  }
  // Closing writes the trailer, so out is complete only from here.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

Size PNGSize(std::string_view png) {
  if (png.size() < 24 || png.substr(12, 4) != "IHDR") return {};
  return {static_cast<int>(Get32(png, 16)), static_cast<int>(Get32(png, 20))};
}

Size JPEGSize(std::string_view jpeg) {
  size_t at = SOF(jpeg);
  if (at == std::string::npos || at + 7 > jpeg.size()) return {};
  auto u = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(jpeg[i])); };
  // Counted from the length field: two length bytes, one of precision, then height at 3 and width
  // at 5.
  return {u(at + 5) << 8 | u(at + 6), u(at + 3) << 8 | u(at + 4)};
}

int JPEGFirstQuant(std::string_view j) {
  size_t i = 2;
  while (i + 5 <= j.size()) {
    uint8_t m = static_cast<uint8_t>(j[i + 1]);
    size_t len = static_cast<uint8_t>(j[i + 2]) << 8 | static_cast<uint8_t>(j[i + 3]);
    // Byte 4 holds the table's precision and number, so its entries begin at 5. The standard 16 at
    // quality 90 becomes (16 * 20 + 50) / 100 = 3.
    if (m == 0xdb) return static_cast<uint8_t>(j[i + 5]);
    i += 2 + len;
  }
  return -1;
}

std::string WithPNGSize(std::string png, uint32_t w, uint32_t h) {
  Put32(png, 16, w);
  Put32(png, 20, h);
  // The CRC covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is stored
  // right after them at 29. With a stale CRC a decoder could refuse the file for that instead of
  // its size.
  Put32(png, 29, Crc32(reinterpret_cast<const uint8_t*>(png.data()) + 12, 17));
  return png;
}

std::string WithJPEGSize(std::string jpeg, uint16_t w, uint16_t h) {
  size_t at = SOF(jpeg);
  if (at == std::string::npos) throw std::runtime_error("no SOF");
  jpeg[at + 3] = static_cast<char>(h >> 8);
  jpeg[at + 4] = static_cast<char>(h);
  jpeg[at + 5] = static_cast<char>(w >> 8);
  jpeg[at + 6] = static_cast<char>(w);
  return jpeg;
}

}  // namespace corv::brandingtest
