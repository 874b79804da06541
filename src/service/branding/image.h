// Raster images for branding: decoding PNG, JPEG and GIF, encoding PNG and
// JPEG, and the reduction of a large logo.
//
// Decoding recognises the format by the content's own signature, never by
// a name or declared type. The declared width and height are checked before
// any pixel is decoded: an image above kMaxPixels, or with a zero side, is
// refused, so a small hostile file cannot make the server allocate
// gigabytes. The libraries used (libpng, libjpeg-turbo, giflib) report every
// malformed input as an error, which the functions here return.
//
// Pixels are held as 8-bit RGBA with premultiplied alpha, row by row. A GIF
// gives its first frame; a transparent palette entry is transparent black.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corv::branding {

// The most pixels (width times height) an image may declare: 40 megapixels.
inline constexpr int64_t kMaxPixels = 40'000'000;
// The longer side of a reduced logo.
inline constexpr int kLogoSide = 512;

struct Image {
  int width = 0;
  int height = 0;
  // width * height * 4 bytes: R, G, B, A, premultiplied by A.
  std::vector<uint8_t> rgba;

  uint8_t* At(int x, int y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* At(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

enum class ImageFormat { Unknown, PNG, JPEG, GIF };

// The format named by the first bytes of data.
ImageFormat SniffFormat(std::string_view data);

// Decodes a PNG, JPEG or GIF. Errors: "not a PNG, JPEG or GIF image",
// ErrImageTooLarge (over kMaxPixels by the sides its header declares,
// before any pixel is read), or the library's complaint about the content.
Result<Image> DecodeImage(std::string_view data);

// PNG: RGB when every pixel is opaque, RGBA (straight alpha) otherwise.
Result<std::string> EncodePNG(const Image& img);
// Baseline JPEG with 4:2:0 chroma; alpha is dropped (the premultiplied
// colour is written, that is the image over black). quality is 1 to 100.
Result<std::string> EncodeJPEG(const Image& img, int quality);

// One pixel of src at the point (fx, fy) in source coordinates, by bilinear
// interpolation of the four neighbours (edges clamped), computed on 16-bit
// premultiplied channels and truncated to 8 bits. Writes 4 bytes to out.
void Bilinear(const Image& src, double fx, double fy, uint8_t out[4]);

// src scaled by s (the new sides are the old ones times s, truncated, at
// least 1), each new pixel sampled at the centre it covers.
Image Scale(const Image& src, double s);

// "that image is damaged or incomplete", wrapped with the decoder's
// complaint: a PNG, JPEG or GIF that does not decode to its end.
extern const Error ErrDamagedImage;
// "the image is too large to open": it declares more than kMaxPixels.
extern const Error ErrImageTooLarge;

// A logo reduced to at most kLogoSide pixels on its longer side. Content
// whose type contains "svg", and content that is not a PNG, JPEG or GIF by
// its signature, come back unchanged. A PNG, JPEG or GIF above kMaxPixels
// is ErrImageTooLarge; otherwise it must decode whole, else ErrDamagedImage;
// one already small enough then comes back unchanged. A type containing
// "jpeg" is encoded as JPEG at quality 90 and keeps its type; anything else
// becomes a PNG and the type "image/png". An encoding failure returns the
// input unchanged.
struct Logo {
  std::string content;
  std::string mime;
};
Result<Logo> ScaleLogo(std::string content, std::string mime);

}  // namespace corv::branding
