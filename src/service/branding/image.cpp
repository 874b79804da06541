/*
 * Decodes an uploaded PNG, JPEG or GIF into one common pixel form, shrinks it, and encodes the
 * result as PNG or JPEG. ScaleLogo runs the whole chain: the signature picks a decoder, the
 * decoder checks the declared sides before it allocates pixels, Scale resamples through Bilinear,
 * and the declared type picks the encoder. All steps share the premultiplied RGBA buffer in Image,
 * so each decoder must deliver that form, and EncodePNG undoes the multiplication. Failures travel
 * as Error values; libjpeg's jumps are caught inside small wrapper functions and turned into a
 * false return.
 */
#include "service/branding/image.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace corv::branding {

// ScaleLogo wraps this around a decoder's message, giving for example "that image is damaged or
// incomplete: reading the GIF: it holds no image".
const Error ErrDamagedImage = Error::Sentinel(ErrorKind::kInvalid, "that image is damaged or incomplete");
const Error ErrImageTooLarge = Error::Sentinel(ErrorKind::kInvalid, "the image is too large to open");

namespace {

// ScaleLogo tests the signature before it calls DecodeImage, so this answer reaches direct callers
// of DecodeImage and not users of ScaleLogo.
const Error kNotAnImage = Error::New("not a PNG, JPEG or GIF image");
// Another name for the same sentinel, which ScaleLogo looks for in order to pass it on without the
// damaged-image wrapping.
const Error& kTooLarge = ErrImageTooLarge;

// The limit itself is allowed: 8000 by 5000 is exactly 40,000,000 and passes. The product is taken
// in 64 bits, because two 32-bit sides would overflow an int long before the comparison. A zero
// side is refused here too, so later code can count on at least one pixel.
bool SizeAllowed(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

// Straight (non-premultiplied) 8-bit RGBA to premultiplied, in place, with
// the rounding of 16-bit colour arithmetic: c16 = c * 0x101 * a / 0xff,
// kept to its high byte.
void Premultiply(std::vector<uint8_t>& px) {
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    // Alpha is read once and left as it is. Opaque pixels are skipped since the sum would return
    // them unchanged. For a colour of 200 with alpha 128: 200 * 257 = 51400, times 128 / 255 =
    // 25800, and the high byte is 100.
    uint32_t a = px[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++) {
      uint32_t v = px[i + c] * 0x101u;
      v = v * a / 0xff;
      px[i + c] = static_cast<uint8_t>(v >> 8);
    }
  }
}

// ---- PNG (libpng's simplified interface reports errors without longjmp)

Result<Image> DecodePNG(std::string_view data) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    return Error::New(std::string("reading the PNG: ") + png.message);
  }
  // Only the header has been read at this point. Leaving now needs an explicit png_image_free,
  // whereas png_image_finish_read releases the reader's state itself, whether it succeeds or
  // fails.
  if (!SizeAllowed(png.width, png.height)) {
    png_image_free(&png);
    return kTooLarge;
  }
  // The format must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
  // Asking for RGBA makes libpng expand palette, grey and RGB images, so one buffer layout serves
  // them all.
  png.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) {
    return Error::New(std::string("reading the PNG: ") + png.message);
  }
  // libpng delivers straight alpha for this format, while Scale and the encoders expect
  // premultiplied colour.
  Premultiply(img.rgba);
  return img;
}

// ---- JPEG (libjpeg reports errors by longjmp; the functions that call it
// hold only plain C data, so the jump skips no destructor)

struct JpegError {
  // Must stay the first member: libjpeg knows only this part, and JpegFail casts its address back
  // to the whole JpegError.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Does not return. It keeps the library's message, then jumps to the setjmp armed last, so any
// libjpeg call that can fail has to run inside a function that has armed the jump and is still
// active.
void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (corrupt or truncated data that the library would paper over)
// are failures too: a damaged file is stored as it came, not re-encoded.
void JpegMessage(j_common_ptr c, int level) {
  // Level -1 marks a warning; levels from 0 up are trace messages and are dropped.
  if (level < 0) JpegFail(c);
}

// jpeg_std_error fills in the whole table, so the two handlers are replaced after it. The default
// error_exit would end the process.
void JpegErrors(JpegError* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = JpegFail;
  e->pub.emit_message = JpegMessage;
  e->message[0] = 0;
}

// Lives in the caller of the functions that arm the jump, so its contents remain valid after a
// longjmp. The created flag tells the caller whether there is a decompressor to destroy.
struct JpegReader {
  jpeg_decompress_struct cinfo;
  JpegError err;
  bool created;
};

// Leaves the decompressor open on success, because JpegReadPixels continues from the same state.
// The data must stay in memory until then, since jpeg_mem_src keeps a pointer to it.
bool JpegReadHeader(JpegReader* r, const unsigned char* data, unsigned long n) {
  if (setjmp(r->err.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  jpeg_mem_src(&r->cinfo, data, n);
  jpeg_read_header(&r->cinfo, TRUE);
  return true;
}

// Decodes into out (width * height * 4 bytes): RGBA, or CMYK for the
// four-colour spaces, which the caller converts.
bool JpegReadPixels(JpegReader* r, unsigned char* out, bool cmyk) {
  // Armed again because the jump point set in JpegReadHeader ended when that function returned.
  if (setjmp(r->err.jump)) return false;
  r->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // Has to be set before jpeg_start_decompress, where the library reserves its working buffers; a
  // progressive JPEG keeps the coefficients of the whole image there.
  r->cinfo.mem->max_memory_to_use = 512L << 20;
  jpeg_start_decompress(&r->cinfo);
  // No scaling is requested, so the output sides equal the header's sides from which the caller
  // sized out. Both output spaces take four bytes a pixel, hence one stride for both.
  const size_t stride = static_cast<size_t>(r->cinfo.output_width) * 4;
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = out + stride * r->cinfo.output_scanline;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  // Reads on to the end marker. If the data stops before it, the library warns, and JpegMessage
  // turns that warning into a failure.
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

// Zeroes the reader and installs the error handlers before the first libjpeg call, since even
// creating the decompressor can report an error. Each exit after creation destroys the
// decompressor once.
Result<Image> DecodeJPEG(std::string_view data) {
  JpegReader r;
  std::memset(&r, 0, sizeof r);
  r.cinfo.err = &r.err.pub;
  JpegErrors(&r.err);
  auto fail = [&](const char* what) -> Error {
    std::string msg = std::string("reading the JPEG: ") + (r.err.message[0] ? r.err.message : what);
    if (r.created) jpeg_destroy_decompress(&r.cinfo);
    return Error::New(msg);
  };
  if (!JpegReadHeader(&r, reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
    return fail("unreadable header");
  }
  if (!SizeAllowed(r.cinfo.image_width, r.cinfo.image_height)) {
    jpeg_destroy_decompress(&r.cinfo);
    return kTooLarge;
  }
  // libjpeg can turn YCCK into CMYK but neither into RGB, so both are read as CMYK and converted
  // below.
  const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  // Files with the Adobe marker are taken to store ink inverted, with 255 meaning no ink.
  const bool inverted = r.cinfo.saw_Adobe_marker;
  Image img;
  img.width = static_cast<int>(r.cinfo.image_width);
  img.height = static_cast<int>(r.cinfo.image_height);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  if (!JpegReadPixels(&r, img.rgba.data(), cmyk)) return fail("unreadable data");
  jpeg_destroy_decompress(&r.cinfo);
  if (cmyk) {
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      uint32_t c = img.rgba[i], m = img.rgba[i + 1], y = img.rgba[i + 2], k = img.rgba[i + 3];
      // Brings both conventions to 255 for no ink, so that colour times black gives light. Without
      // the marker, cyan 0 and black 55 become 255 and 200, and red is 255 * 200 / 255 = 200.
      // Black sits in the alpha byte, so it is read before 255 overwrites it.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      img.rgba[i] = static_cast<uint8_t>(c * k / 255);
      img.rgba[i + 1] = static_cast<uint8_t>(m * k / 255);
      img.rgba[i + 2] = static_cast<uint8_t>(y * k / 255);
      img.rgba[i + 3] = 255;
    }
  }
  return img;
}

// With buf null at the start, jpeg_mem_dest allocates the output with malloc and the caller has to
// free it. Both buf and size are final once jpeg_finish_compress has returned.
struct JpegWriter {
  jpeg_compress_struct cinfo;
  JpegError err;
  bool created;
  unsigned char* buf;
  unsigned long size;
};

// The order is fixed: jpeg_set_defaults derives its settings from the input colour space, and
// jpeg_set_quality then adjusts the tables those defaults installed. JCS_EXT_RGBA makes the
// library step over the fourth byte, so the pixel buffer needs no repacking.
bool JpegWrite(JpegWriter* w, const unsigned char* rgba, int width, int height, int quality) {
  if (setjmp(w->err.jump)) return false;
  jpeg_create_compress(&w->cinfo);
  w->created = true;
  jpeg_mem_dest(&w->cinfo, &w->buf, &w->size);
  w->cinfo.image_width = static_cast<JDIMENSION>(width);
  w->cinfo.image_height = static_cast<JDIMENSION>(height);
  w->cinfo.input_components = 4;
  w->cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&w->cinfo);
  jpeg_set_quality(&w->cinfo, quality, TRUE);
  jpeg_start_compress(&w->cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * 4;
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgba) + stride * w->cinfo.next_scanline;
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  return true;
}

// ---- GIF (giflib returns error codes)

struct GifSource {
  const unsigned char* data;
  size_t size;
  size_t off;
};

// Serves giflib from memory. The offset never passes size, so the subtraction cannot wrap. At the
// end of the data it returns fewer bytes than asked, which giflib reports as a read error.
int GifRead(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), src->size - src->off);
  std::memcpy(buf, src->data + src->off, n);
  src->off += n;
  return static_cast<int>(n);
}

Error GifFailure(int code) {
  const char* s = GifErrorString(code);
  return Error::New(std::string("reading the GIF: ") + (s ? s : "unreadable data"));
}

// Walks the records up to the first image and returns that frame at its own size, not the size of
// the whole screen: a 10 by 10 frame on a 100 by 100 screen gives a 10 by 10 image. Alpha is
// either 0 or 255 here, so no Premultiply is needed.
Result<Image> DecodeGIF(std::string_view data) {
  GifSource src{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &code);
  if (!gif) return GifFailure(code);
  // Closes the decoder on every return below. It is declared after src, so it is destroyed first
  // and the source is still there while giflib closes.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int ignored = 0;
      DGifCloseFile(g, &ignored);
    }
  } closer{gif};

  if (!SizeAllowed(gif->SWidth, gif->SHeight)) return kTooLarge;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GifFailure(gif->Error);
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return GifFailure(gif->Error);
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        // A graphics extension applies to the image after it. The block starts with its length,
        // bit 0 of the next byte says whether transparency is used, and byte 4 is the palette
        // index: 4, 1, 0, 0, 7 makes entry 7 transparent. A later extension replaces the earlier
        // setting.
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks have to be consumed, or the next record type would be read from
      // the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return GifFailure(gif->Error);
      }
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) return Error::New("reading the GIF: it holds no image");
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return GifFailure(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (!SizeAllowed(desc.Width, desc.Height)) return kTooLarge;
    if (desc.Left < 0 || desc.Top < 0 || desc.Left + desc.Width > gif->SWidth ||
        desc.Top + desc.Height > gif->SHeight) {
      return Error::New("reading the GIF: the frame lies outside the image");
    }
    // The frame's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return Error::New("reading the GIF: it has no colour table");

    Image img;
    img.width = desc.Width;
    img.height = desc.Height;
    img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
    std::vector<GifPixelType> line(static_cast<size_t>(img.width));
    auto put_row = [&](int y) -> Error {
      if (DGifGetLine(gif, line.data(), img.width) == GIF_ERROR) return GifFailure(gif->Error);
      for (int x = 0; x < img.width; x++) {
        uint8_t* px = img.At(x, y);
        int idx = line[x];
        // Tested before the table bound, so a transparent index beyond the end of the colour table
        // is accepted.
        if (idx == transparent) {
          px[0] = px[1] = px[2] = px[3] = 0;
        } else if (idx < map->ColorCount) {
          px[0] = map->Colors[idx].Red;
          px[1] = map->Colors[idx].Green;
          px[2] = map->Colors[idx].Blue;
          px[3] = 255;
        } else {
          return Error::New("reading the GIF: a pixel is outside the colour table");
        }
      }
      return Error();
    };
    // Interlaced rows arrive in four passes and are written straight to their final place. For a
    // height of 10 the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9, which covers each row
    // once.
    if (desc.Interlace) {
      static const int kStart[] = {0, 4, 2, 1};
      static const int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (int y = kStart[pass]; y < img.height; y += kStep[pass]) CORV_RETURN_IF_ERROR(put_row(y));
      }
    } else {
      for (int y = 0; y < img.height; y++) CORV_RETURN_IF_ERROR(put_row(y));
    }
    return img;
  }
}

}  // namespace

// Looks at the leading bytes alone, so a match does not mean that the rest will decode.
ImageFormat SniffFormat(std::string_view d) {
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::PNG;
  if (d.size() >= 3 && d.substr(0, 3) == "\xff\xd8\xff") return ImageFormat::JPEG;
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return ImageFormat::GIF;
  return ImageFormat::Unknown;
}

Result<Image> DecodeImage(std::string_view data) {
  switch (SniffFormat(data)) {
    case ImageFormat::PNG: return DecodePNG(data);
    case ImageFormat::JPEG: return DecodeJPEG(data);
    case ImageFormat::GIF: return DecodeGIF(data);
    case ImageFormat::Unknown: break;
  }
  return kNotAnImage;
}

// Expects rgba to hold width * height * 4 bytes. One pixel with alpha below 255 is enough to
// choose the four-channel form.
Result<std::string> EncodePNG(const Image& img) {
  if (img.width <= 0 || img.height <= 0) return Error::New("writing the PNG: the image is empty");
  bool opaque = true;
  for (size_t i = 3; i < img.rgba.size(); i += 4) {
    if (img.rgba[i] != 255) {
      opaque = false;
      break;
    }
  }
  const size_t n = static_cast<size_t>(img.width) * img.height;
  std::vector<uint8_t> px(n * (opaque ? 3 : 4));
  for (size_t i = 0; i < n; i++) {
    const uint8_t* s = &img.rgba[i * 4];
    if (opaque) {
      std::memcpy(&px[i * 3], s, 3);
      continue;
    }
    uint8_t* d = &px[i * 4];
    uint32_t a = s[3];
    d[3] = static_cast<uint8_t>(a);
    for (int c = 0; c < 3; c++) {
      if (a == 255) {
        d[c] = s[c];
      } else if (a == 0) {
        d[c] = 0;
      } else {
        // Reverses Premultiply: 100 with alpha 128 gives 51199, whose high byte is 199, so
        // rounding can cost a step against the original 200. The largest product, 65535 * 65535,
        // still fits in 32 bits. The cap below holds a colour that exceeds its alpha at full
        // intensity.
        uint32_t v = s[c] * 0x101u * 0xffffu / (a * 0x101u);
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 0xffff) >> 8);
      }
    }
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width);
  png.height = static_cast<png_uint_32>(img.height);
  png.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call just reports the size needed; the second call writes the file and
  // updates size to the bytes produced.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, px.data(), 0, nullptr)) {
    return Error::New(std::string("writing the PNG: ") + png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, px.data(), 0, nullptr)) {
    return Error::New(std::string("writing the PNG: ") + png.message);
  }
  out.resize(size);
  return out;
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0) return Error::New("writing the JPEG: the image is empty");
  JpegWriter w;
  std::memset(&w, 0, sizeof w);
  // The handlers must be in place before JpegWrite, for the same reason as in DecodeJPEG.
  w.cinfo.err = &w.err.pub;
  JpegErrors(&w.err);
  const bool ok = JpegWrite(&w, img.rgba.data(), img.width, img.height, std::clamp(quality, 1, 100));
  if (w.created) jpeg_destroy_compress(&w.cinfo);
  std::string out;
  if (ok && w.buf) out.assign(reinterpret_cast<const char*>(w.buf), w.size);
  std::free(w.buf);
  if (!ok) return Error::New(std::string("writing the JPEG: ") + w.err.message);
  return out;
}

// Needs a source of at least one pixel and coordinates that are not negative. Between neighbours
// 100 and 200 at a fraction of 0.25, the 16-bit value is 25700 + 6425 = 32125, which is stored as
// 125. Because the channels are premultiplied, a transparent neighbour adds no colour of its own.
void Bilinear(const Image& src, double fx, double fy, uint8_t out[4]) {
  const int x0 = static_cast<int>(fx);
  const int y0 = static_cast<int>(fy);
  const double tx = fx - x0;
  const double ty = fy - y0;
  auto clampx = [&](int x) { return std::clamp(x, 0, src.width - 1); };
  auto clampy = [&](int y) { return std::clamp(y, 0, src.height - 1); };
  // On the last column or row the second neighbour falls outside the image and becomes the edge
  // pixel itself.
  const int xa = clampx(x0), xb = clampx(x0 + 1);
  const int ya = clampy(y0), yb = clampy(y0 + 1);
  const uint8_t* c00 = src.At(xa, ya);
  const uint8_t* c10 = src.At(xb, ya);
  const uint8_t* c01 = src.At(xa, yb);
  const uint8_t* c11 = src.At(xb, yb);
  for (int c = 0; c < 4; c++) {
    const double p00 = c00[c] * 0x101, p10 = c10[c] * 0x101;
    const double p01 = c01[c] * 0x101, p11 = c11[c] * 0x101;
    const double top = p00 + (p10 - p00) * tx;
    const double bottom = p01 + (p11 - p01) * tx;
    const double v = top + (bottom - top) * ty;
    out[c] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
  }
}

Image Scale(const Image& src, double s) {
  Image dst;
  dst.width = std::max(1, static_cast<int>(src.width * s));
  dst.height = std::max(1, static_cast<int>(src.height * s));
  dst.rgba.resize(static_cast<size_t>(dst.width) * dst.height * 4);
  for (int y = 0; y < dst.height; y++) {
    for (int x = 0; x < dst.width; x++) {
      Bilinear(src, (x + 0.5) / s, (y + 0.5) / s, dst.At(x, y));
    }
  }
  return dst;
}

// Owns the input in same, so each path that keeps the upload as it came can hand back the original
// bytes.
Result<Logo> ScaleLogo(std::string content, std::string mime) {
  Logo same{std::move(content), std::move(mime)};
  if (same.mime.find("svg") != std::string::npos) return same;
  if (SniffFormat(same.content) == ImageFormat::Unknown) return same;
  auto decoded = DecodeImage(same.content);
  if (!decoded.ok()) {
    // Too large stays a separate answer, so a caller can tell it from damage.
    if (decoded.error().Is(ErrImageTooLarge)) return decoded.error();
    return Error::Wrapped(ErrDamagedImage.message() + ": " + decoded.error().message(), ErrDamagedImage);
  }
  const Image& src = *decoded;
  const int m = std::max(src.width, src.height);
  // Tested after decoding, so a small logo is also proved readable before its original bytes are
  // kept.
  if (m <= kLogoSide) return same;
  const double s = static_cast<double>(kLogoSide) / m;
  Image small = Scale(src, s);
  // The declared type decides, not the signature: PNG content declared as JPEG is written as JPEG,
  // which keeps content and type in agreement.
  if (same.mime.find("jpeg") != std::string::npos) {
    auto jpeg = EncodeJPEG(small, 90);
    if (!jpeg.ok()) return same;
    return Logo{std::move(*jpeg), same.mime};
  }
  auto png = EncodePNG(small);
  if (!png.ok()) return same;
  return Logo{std::move(*png), "image/png"};
}

}  // namespace corv::branding
