#include "service/branding/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "service/branding/images.h"

namespace corv::branding {
namespace {

using brandingtest::Size;

TEST(BrandingImage, DecodesEachFormatBySignature) {
  struct Case {
    const char* name;
    std::string data;
    ImageFormat format;
    int w, h;
  };
  const Case cases[] = {
      {"png", brandingtest::PNG(30, 20), ImageFormat::PNG, 30, 20},
      {"png with alpha", brandingtest::PNG(7, 9, true), ImageFormat::PNG, 7, 9},
      {"jpeg", brandingtest::JPEG(33, 17), ImageFormat::JPEG, 33, 17},
      {"gif", brandingtest::GIF(12, 8), ImageFormat::GIF, 12, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffFormat(c.data), c.format);
    auto img = DecodeImage(c.data);
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->rgba.size(), static_cast<size_t>(c.w) * c.h * 4);
  }
}

TEST(BrandingImage, PixelsArePremultipliedAndGifTransparencyKept) {
  // Left half of this PNG is alpha 128 over red ramp 0..255, blue 128.
  auto png = DecodeImage(brandingtest::PNG(4, 1, true));
  ASSERT_TRUE(png.ok());
  const uint8_t* left = png->At(0, 0);
  EXPECT_EQ(left[3], 128);
  EXPECT_EQ(left[2], 64);  // 128 * 128 / 255, kept to 8 bits
  const uint8_t* right = png->At(3, 0);
  EXPECT_EQ(right[3], 255);
  EXPECT_EQ(right[2], 128);

  // Palette index 3 is transparent; (12, 0) falls on index (3 + 0) % 4.
  auto gif = DecodeImage(brandingtest::GIF(16, 4));
  ASSERT_TRUE(gif.ok());
  const uint8_t* clear = gif->At(12, 0);
  EXPECT_EQ(clear[0] | clear[1] | clear[2] | clear[3], 0);
  const uint8_t* red = gif->At(0, 0);
  EXPECT_EQ(red[0], 255);
  EXPECT_EQ(red[3], 255);
}

TEST(BrandingImage, RefusesDeclaredSizesAboveFortyMegapixels) {
  // Headers that declare 10000 x 5000 (50 megapixels) over a tiny body:
  // the size is refused before any pixel is decoded.
  const std::string cases[] = {
      brandingtest::WithPNGSize(brandingtest::PNG(4, 4), 10000, 5000),
      brandingtest::WithJPEGSize(brandingtest::JPEG(8, 8), 10000, 5000),
      brandingtest::GIF(4, 4, 10000, 5000),
  };
  for (const std::string& data : cases) {
    auto img = DecodeImage(data);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().message(), "the image is too large to open");
  }
  // 40 megapixels exactly is allowed through the size check (it then fails
  // on the missing pixel data instead).
  auto at_limit = DecodeImage(brandingtest::WithPNGSize(brandingtest::PNG(4, 4), 8000, 5000));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_NE(at_limit.error().message(), "the image is too large to open");
}

TEST(BrandingImage, DamagedContentIsAnErrorNotACrash) {
  std::string png = brandingtest::PNG(64, 64);
  std::string jpeg = brandingtest::JPEG(64, 64);
  std::string gif = brandingtest::GIF(64, 64);
  const std::string cases[] = {
      "",
      "plain text",
      png.substr(0, 8),
      png.substr(0, png.size() / 2),
      jpeg.substr(0, 3),
      jpeg.substr(0, jpeg.size() / 2),
      gif.substr(0, 6),
      gif.substr(0, gif.size() / 2),
      brandingtest::WithPNGSize(png, 0, 10),
  };
  for (const std::string& data : cases) {
    EXPECT_FALSE(DecodeImage(data).ok()) << data.size();
  }
}

TEST(BrandingImage, EncodersRoundTrip) {
  auto src = DecodeImage(brandingtest::PNG(40, 30, true));
  ASSERT_TRUE(src.ok());
  auto png = EncodePNG(*src);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(brandingtest::PNGSize(*png), (Size{40, 30}));
  auto back = DecodeImage(*png);
  ASSERT_TRUE(back.ok());
  // Straight alpha in the file, premultiplied again when read: the same
  // colours but for rounding.
  ASSERT_EQ(back->rgba.size(), src->rgba.size());
  int worst = 0;
  for (size_t i = 0; i < src->rgba.size(); i++)
    worst = std::max(worst, std::abs(back->rgba[i] - src->rgba[i]));
  EXPECT_LE(worst, 1);

  auto jpeg = EncodeJPEG(*src, 90);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(brandingtest::JPEGSize(*jpeg), (Size{40, 30}));
  EXPECT_EQ(brandingtest::JPEGFirstQuant(*jpeg), 3);
  EXPECT_TRUE(DecodeImage(*jpeg).ok());
}

TEST(BrandingImage, BilinearSamplesBetweenNeighbours) {
  Image img;
  img.width = 2;
  img.height = 2;
  // Channel 0 holds 0, 200 on the first row and 100, 255 on the second.
  img.rgba = {0, 0, 0, 255, 200, 0, 0, 255, 100, 0, 0, 255, 255, 0, 0, 255};
  uint8_t out[4];
  Bilinear(img, 0.5, 0, out);
  EXPECT_EQ(out[0], 100);  // (0 + 200 * 257 / 2) >> 8
  Bilinear(img, 0.5, 0.5, out);
  // top 25700, bottom 45617.5 -> 35658.75 -> 139
  EXPECT_EQ(out[0], 139);
  EXPECT_EQ(out[3], 255);
  // Beyond the last column and row the edge is repeated.
  Bilinear(img, 5.7, 9.2, out);
  EXPECT_EQ(out[0], 255);
}

// ScaleLogo's answer for content that must not be refused.
Logo Scaled(const std::string& content, const std::string& mime) {
  auto logo = ScaleLogo(content, mime);
  EXPECT_TRUE(logo.ok()) << mime << ": " << logo.error().message();
  return logo.ok() ? *logo : Logo{};
}

TEST(BrandingImage, ScaleLogoReducesOnlyLargeRasterLogos) {
  // 2000 x 500 PNG -> 512 x 128 PNG.
  Logo wide = Scaled(brandingtest::PNG(2000, 500), "image/png");
  EXPECT_EQ(wide.mime, "image/png");
  EXPECT_EQ(brandingtest::PNGSize(wide.content), (Size{512, 128}));
  auto decoded = DecodeImage(wide.content);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 512);
  EXPECT_EQ(decoded->height, 128);

  // 600 x 600 JPEG -> 512 x 512 JPEG at quality 90.
  Logo square = Scaled(brandingtest::JPEG(600, 600), "image/jpeg");
  EXPECT_EQ(square.mime, "image/jpeg");
  EXPECT_EQ(brandingtest::JPEGSize(square.content), (Size{512, 512}));
  EXPECT_EQ(brandingtest::JPEGFirstQuant(square.content), 3);

  // A tall GIF becomes a PNG.
  Logo tall = Scaled(brandingtest::GIF(100, 1200), "image/gif");
  EXPECT_EQ(tall.mime, "image/png");
  EXPECT_EQ(brandingtest::PNGSize(tall.content), (Size{42, 512}));

  // Unchanged: small enough, SVG, and content that is no PNG, JPEG or GIF.
  const std::string small = brandingtest::PNG(512, 100);
  EXPECT_EQ(Scaled(small, "image/png").content, small);
  const std::string big = brandingtest::PNG(1000, 1000);
  Logo svg = Scaled(big, "image/svg+xml");
  EXPECT_EQ(svg.content, big);
  EXPECT_EQ(svg.mime, "image/svg+xml");
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 ";
  EXPECT_EQ(Scaled(webp, "image/webp").content, webp);
}

TEST(BrandingImage, ScaleLogoRefusesAnImageThatDoesNotDecodeWhole) {
  const std::string png = brandingtest::PNG(2000, 500), jpeg = brandingtest::JPEG(600, 600),
                    gif = brandingtest::GIF(100, 1200);
  struct Case {
    const char* name;
    std::string content, mime;
  };
  const Case cases[] = {
      {"PNG cut at three quarters", png.substr(0, png.size() * 3 / 4), "image/png"},
      {"JPEG without its end marker", jpeg.substr(0, jpeg.size() - 2), "image/jpeg"},
      {"JPEG cut short", jpeg.substr(0, jpeg.size() - 200), "image/jpeg"},
      {"GIF cut short", gif.substr(0, gif.size() - 20), "image/gif"},
      {"PNG cut short under another type", png.substr(0, png.size() / 2), "image/webp"},
  };
  for (const Case& c : cases) {
    auto logo = ScaleLogo(c.content, c.mime);
    ASSERT_FALSE(logo.ok()) << c.name;
    EXPECT_TRUE(logo.error().Is(ErrDamagedImage)) << c.name << ": " << logo.error().message();
  }
}

}  // namespace
}  // namespace corv::branding
