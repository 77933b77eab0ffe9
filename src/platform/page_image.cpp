/*
 * Turns image bytes or files from pages into RGBA pixels, and RGBA pixels back into PNG, using
 * gdk-pixbuf. Decoding applies cheap checks before costly ones: a cap on input bytes, then
 * sniff_image_format, which passes png, jpeg, gif, bmp, ico and, when its loader is installed,
 * webp, and names other recognised formats in a refusal. Next comes a check of the size the header
 * declares, then a loader for that one format, fed in pieces and stopped by a size-prepared hook,
 * and last a check of the decoded size. decode_image_file reads a regular file under the same byte
 * cap and hands the bytes to decode_image_bytes.
 */
#include "platform/page_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/bridge.h"
#include "platform/command_table.h"
#include "support/files.h"

namespace qv::platform {

using namespace std::string_view_literals;

namespace {

std::string text_of(std::uint64_t n) { return std::to_string(n); }

// Writes to the loader in pieces, so that an image found too large stops the decoder before
// it has taken the rest of the input.
constexpr std::size_t DECODE_PIECE = 64 * 1024;

// Fixed-width big- and little-endian readers at an offset. Callers must check that b holds the
// bytes, since span's [] does not check bounds.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint32_t(b[at]) << 8 | b[at + 1]; }
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | std::uint32_t(b[at + 2]) << 16; }

// Returns false, without reading past the end, when b is too short. A prefix containing zero bytes
// must be a ""sv literal, or its length would stop at the first zero.
bool starts(std::span<const std::uint8_t> b, std::string_view prefix, std::size_t at = 0) {
  return b.size() >= at + prefix.size() && std::memcmp(b.data() + at, prefix.data(), prefix.size()) == 0;
}

struct Size {
  std::uint64_t width, height;
};

// The size a JPEG declares in its first frame header, when the bytes reach it.
std::optional<Size> jpeg_size(std::span<const std::uint8_t> b) {
  // Starts after the two start bytes that sniffing already matched. It steps from segment to
  // segment by the big-endian length at at+2, which counts its own two bytes, hence at += 2 +
  // length.
  std::size_t at = 2;
  // Four bytes are needed to read a marker and its length; the loop stops at the end of the data
  // without finding a frame.
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    std::uint32_t length = be16(b, at + 2);
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Height is at at+5 and width at at+7. A declared 0 later fails check_image_size as an empty
      // size.
      if (at + 9 > b.size()) return std::nullopt;
      return Size{be16(b, at + 7), be16(b, at + 5)};
    }
    // A length below 2 cannot be a real segment and ends the walk with no size.
    if (marker == 0xDA || length < 2) return std::nullopt;  // the scan: no frame header before it
    at += 2 + length;
  }
  return std::nullopt;
}

// The size the header of a format taken declares, when the bytes hold it (the decoder is
// asked as well: this refuses most oversized images before a decoder is made at all).
std::optional<Size> declared_size(const std::string& format, std::span<const std::uint8_t> b) {
  // PNG sides are 32-bit big-endian at 16 and 20, and are read only when "IHDR" sits at 12. GIF
  // sides are 16-bit little-endian at 6 and 8.
  if (format == "png" && b.size() >= 24 && starts(b, "IHDR", 12)) return Size{be32(b, 16), be32(b, 20)};
  if (format == "gif" && b.size() >= 10) return Size{le16(b, 6), le16(b, 8)};
  if (format == "bmp" && b.size() >= 26) {
    std::uint32_t header = le32(b, 14);
    // A 12-byte header stores 16-bit sides. A header of 40 or more stores signed 32-bit sides
    // counted by their magnitude, so -480 gives 480. Header sizes in between give no size and
    // leave the check to the decoder.
    if (header == 12) return Size{le16(b, 18), le16(b, 20)};
    auto side = [&](std::size_t at) {
      auto v = static_cast<std::int32_t>(le32(b, at));
      return v < 0 ? std::uint64_t(-std::int64_t(v)) : std::uint64_t(v);
    };
    if (header >= 40) return Size{side(18), side(22)};
    return std::nullopt;
  }
  if (format == "jpeg") return jpeg_size(b);
  if (format == "webp" && b.size() >= 30) {
    // VP8X stores each side minus one in 24 bits, hence the +1. VP8L packs two 14-bit sides minus
    // one into one word. VP8 keeps only the low 14 bits of its two 16-bit fields.
    if (starts(b, "VP8X", 12)) return Size{le24(b, 24) + 1u, le24(b, 27) + 1u};
    if (starts(b, "VP8L", 12) && b[20] == 0x2F) {
      std::uint32_t bits = le32(b, 21);
      return Size{(bits & 0x3FFF) + 1u, ((bits >> 14) & 0x3FFF) + 1u};
    }
    if (starts(b, "VP8 ", 12)) return Size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  return std::nullopt;
}

// Worked out once per process by scanning gdk-pixbuf's loader list; a webp loader added later is
// not seen.
bool webp_installed() {
  static const bool installed = [] {
    bool found = false;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
      gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
      // The loop keeps going after a match so that every name is freed.
      found = found || g_strcmp0(name, "webp") == 0;
      g_free(name);
    }
    g_slist_free(formats);
    return found;
  }();
  return installed;
}

// A format that is not taken, by its first bytes; empty when it is none of those known here.
std::string refused_format(std::span<const std::uint8_t> b) {
  if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv) || starts(b, "II+\0"sv) || starts(b, "MM\0+"sv)) return "TIFF";
  if (starts(b, "icns")) return "ICNS";
  if (starts(b, "RIFF") && starts(b, "ACON", 8)) return "ANI";
  if (starts(b, "\xFF\x0A") || starts(b, "\0\0\0\x0CJXL \r\n\x87\n"sv)) return "JPEG XL";
  if (starts(b, "\0\0\0\x0CjP  \r\n\x87\n"sv) || starts(b, "\xFF\x4F\xFF\x51")) return "JPEG 2000";
  if (starts(b, "ftyp", 4) && b.size() >= 12) {
    std::string brand(reinterpret_cast<const char*>(b.data() + 8), 4);
    if (brand == "avif" || brand == "avis") return "AVIF";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "hevc") return "HEIF";
  }
  for (std::string_view tag : {"idsc"sv, "idat"sv, "iicc"sv})
    if (starts(b, tag, 4)) return "QTIF";
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && g_ascii_isspace(b[2])) return "PNM";
  // TGA is recognised by a footer in the last 18 bytes, not by its start.
  if (b.size() >= 18 && starts(b.subspan(b.size() - 18), "TRUEVISION-XFILE.\0"sv)) return "TGA";
  // Text: skip a byte-order mark and white space, then look at the first tag or line.
  std::size_t at = starts(b, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < b.size() && g_ascii_isspace(b[at])) ++at;
  auto text = b.subspan(at);
  if (starts(text, "/* XPM */")) return "XPM";
  if (starts(text, "#define")) return "XBM";
  if (starts(text, "<")) {
    // Only the first 4096 bytes are lowercased and searched, so "<SVG" matches too, but a "<svg"
    // further in does not.
    std::string head(reinterpret_cast<const char*>(text.data()), std::min<std::size_t>(text.size(), 4096));
    gchar* lower = g_ascii_strdown(head.data(), static_cast<gssize>(head.size()));
    bool svg = std::string_view(lower, head.size()).find("<svg") != std::string_view::npos;
    g_free(lower);
    if (svg) return "SVG";
  }
  return {};
}

struct LoaderSize {
  std::optional<std::string> refused;
};

// Runs when the loader learns the dimensions. Negative values are clamped to 0, which
// check_image_size refuses as an empty size. The refusal kept in state also ends the write loop.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* state = static_cast<LoaderSize*>(data);
  auto ok = check_image_size(static_cast<std::uint64_t>(std::max(width, 0)),
                             static_cast<std::uint64_t>(std::max(height, 0)));
  if (!ok) {
    state->refused = ok.error();
    // A size of 0 x 0 makes the decoder stop with an error before it makes its pixel buffer.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

RgbaImage pixbuf_to_rgba(GdkPixbuf* pixbuf) {
  // An image without alpha gets an opaque alpha channel (FALSE: no colour becomes transparent). An
  // image with alpha gets an extra reference, so the single unref at the end fits both branches.
  GdkPixbuf* with_alpha = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  // Copies row by row because a pixbuf row may be padded, with rowstride larger than width * 4.
  // Only the pixel bytes of each row are kept.
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, pixels + std::size_t(y) * stride,
                std::size_t(out.width) * 4);
  g_object_unref(with_alpha);
  return out;
}

// A pixbuf over the image's own pixels (valid while the image is).
GdkPixbuf* pixbuf_over(const RgbaImage& image) {
  // No destroy function is given, so the pixbuf neither owns nor frees the image's pixels; callers
  // here only read through it.
  return gdk_pixbuf_new_from_data(const_cast<guint8*>(image.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                  static_cast<int>(image.width), static_cast<int>(image.height),
                                  static_cast<int>(image.width * 4), nullptr, nullptr);
}

}  // namespace

Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return make_error(IMAGE_EMPTY_SIZE);
  // || short-circuits, so the product is computed only after both sides passed MAX_IMAGE_SIDE. A
  // zero on either side is reported as an empty size instead.
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE || width * height > MAX_IMAGE_PIXELS)
    return make_error(format_text(IMAGE_TOO_LARGE, {text_of(width), text_of(height), text_of(MAX_IMAGE_SIDE),
                                                    text_of(MAX_IMAGE_SIDE)}));
  return {};
}

// Returns the gdk-pixbuf loader name for the six formats that decode here. A webp file without an
// installed loader, a recognised but refused format, and an unknown format each get a distinct
// error.
Result<std::string> sniff_image_format(std::span<const std::uint8_t> b) {
  if (starts(b, "\x89PNG\r\n\x1A\n")) return std::string("png");
  if (starts(b, "\xFF\xD8\xFF")) return std::string("jpeg");
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return std::string("gif");
  if (starts(b, "BM")) return std::string("bmp");
  if (starts(b, "\0\0\1\0"sv)) return std::string("ico");
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) {
    if (!webp_installed())
      return make_error(format_text(IMAGE_NOT_DECODED, {format_text(IMAGE_FORMAT_NOT_INSTALLED, {"WebP"})}));
    return std::string("webp");
  }
  std::string refused = refused_format(b);
  if (!refused.empty()) return make_error(format_text(IMAGE_FORMAT_REFUSED, {refused}));
  return make_error(format_text(IMAGE_NOT_DECODED, {IMAGE_FORMAT_UNKNOWN}));
}

Result<RgbaImage> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  // The byte cap is checked before the empty check and before any sniffing.
  if (bytes.size() > MAX_ENCODED_IMAGE_BYTES)
    return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
  if (bytes.empty()) return make_error(format_text(IMAGE_NOT_DECODED, {"no bytes"}));
  auto format = sniff_image_format(bytes);
  if (!format) return Error{format.error()};
  // With no size from the header (too short, or a layout not read here), decoding goes straight to
  // the decoder, which checks sizes on its own.
  if (auto size = declared_size(*format, bytes))
    if (auto ok = check_image_size(size->width, size->height); !ok) return Error{ok.error()};
  GError* error = nullptr;
  // The decoder of that format alone: bytes that another decoder would take go nowhere else.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format->c_str(), &error);
  if (!loader) {
    std::string text = error ? error->message : "no decoder";
    g_clear_error(&error);
    return make_error(format_text(IMAGE_NOT_DECODED, {text}));
  }
  LoaderSize state;
  // state lives on this stack frame; the loader is closed and unreferenced before return.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &state);
  bool ok = true;
  // Stops after a write error, a size refusal or the last piece. 150 KiB is written as 64 + 64 +
  // 22 KiB, and a refusal during the first piece skips the other two.
  for (std::size_t at = 0; ok && at < bytes.size() && !state.refused; at += DECODE_PIECE) {
    std::size_t n = std::min(DECODE_PIECE, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error);
  }
  // Closing finishes the decoding; after a failure or a refusal its own error adds nothing.
  GError* close_error = nullptr;
  // After a failure or refusal, close gets nullptr for its error, so only the first error is
  // reported.
  bool closed = gdk_pixbuf_loader_close(loader, ok && !state.refused ? &close_error : nullptr);
  // Each branch below overwrites this placeholder.
  Result<RgbaImage> out = make_error("");
  if (state.refused) {
    out = make_error(*state.refused);
  } else if (!ok || !closed) {
    GError* e = error ? error : close_error;
    out = make_error(format_text(IMAGE_NOT_DECODED, {e ? e->message : "unknown format"}));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The decoder's own view of the size is checked again: a format may not tell it up front.
    auto size = check_image_size(static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)),
                                 static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)));
    out = size ? Result<RgbaImage>(pixbuf_to_rgba(pixbuf)) : Result<RgbaImage>(Error{size.error()});
  } else {
    out = make_error(format_text(IMAGE_NOT_DECODED, {"no picture in the data"}));
  }
  // Both errors and the loader are freed on every path out of decoding.
  if (error) g_error_free(error);
  if (close_error) g_error_free(close_error);
  g_object_unref(loader);
  return out;
}

Result<RgbaImage> decode_image_file(const std::string& path) {
  // Non-blocking, so that a FIFO named by the path cannot hold the UI thread; refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_error(format_text(IMAGE_FILE_NOT_READ, {path, std::strerror(errno)}));
  struct stat st {};
  // Anything but a regular file (a directory, a FIFO, a device) is refused, and the descriptor is
  // closed on every return path.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error(format_text(IMAGE_NOT_A_FILE, {path}));
  }
  // st_size is only a first bound; the read loop checks the cap again, since the file can grow
  // while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_ENCODED_IMAGE_BYTES) {
    ::close(fd);
    return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return make_error(format_text(IMAGE_FILE_NOT_READ, {path, std::strerror(e)}));
    }
    if (n == 0) break;
    // Refuses as soon as the bytes would pass the cap, without reading the rest of the file.
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_ENCODED_IMAGE_BYTES) {
      ::close(fd);
      return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return decode_image_bytes(bytes);
}

Result<RgbaImage> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  if (auto ok = check_image_size(width, height); !ok) return Error{ok.error()};
  // Computed after the size check. A 2 x 3 image needs exactly 24 bytes, and a longer or shorter
  // buffer is refused.
  const std::uint64_t needed = width * height * 4;
  if (rgba.size() != needed)
    return make_error(format_text(IMAGE_RGBA_LENGTH, {text_of(rgba.size()), text_of(width), text_of(height),
                                                      text_of(needed)}));
  RgbaImage out;
  out.rgba = std::move(rgba);
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (auto ok = check_image_size(image.width, image.height); !ok) return Error{ok.error()};
  // The same length rule as image_from_rgba, so pixbuf_over never reads past the buffer.
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return make_error(format_text(IMAGE_RGBA_LENGTH, {text_of(image.rgba.size()), text_of(image.width),
                                                      text_of(image.height),
                                                      text_of(std::uint64_t(image.width) * image.height * 4)}));
  GdkPixbuf* pixbuf = pixbuf_over(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  // The borrowing pixbuf is released right after saving; the image's pixels stay untouched.
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error(text);
  }
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

Result<void> write_png(const RgbaImage& image, const std::string& path) {
  auto png = encode_png(image);
  // Errors from encoding and from writing are both reported with the path.
  if (!png) return make_error(format_text(IMAGE_NOT_WRITTEN, {path, png.error()}));
  auto written = replace_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), "png-tmp");
  if (!written) return make_error(format_text(IMAGE_NOT_WRITTEN, {path, written.error()}));
  return {};
}

std::shared_ptr<const RgbaImage> fit_image(const std::shared_ptr<const RgbaImage>& image, std::uint32_t max_side) {
  if (!image || (image->width <= max_side && image->height <= max_side)) return image;
  // The longer side becomes max_side and the shorter is rounded to nearest, with at least 1. 1000
  // x 250 at max 100 gives 100 x 25. 1000 x 3 gives 100 x 1, since 0.3 + 0.5 truncates to 0 and is
  // raised to 1.
  const double scale = double(max_side) / double(std::max(image->width, image->height));
  int w = std::max(1, int(image->width * scale + 0.5)), h = std::max(1, int(image->height * scale + 0.5));
  GdkPixbuf* whole = pixbuf_over(*image);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(whole, w, h, GDK_INTERP_BILINEAR);
  g_object_unref(whole);
  // If scaling fails, the original is returned unscaled.
  if (!scaled) return image;
  auto out = std::make_shared<const RgbaImage>(pixbuf_to_rgba(scaled));
  g_object_unref(scaled);
  return out;
}

KeptBytes kept_pixels(const std::shared_ptr<const RgbaImage>& image, std::size_t own) {
  KeptBytes k;
  k.own = own;
  // The image's buffer is listed by address and size as shared bytes, apart from own. A null image
  // adds no shared entry.
  if (image) k.shared.emplace_back(image.get(), image->rgba.size());
  return k;
}

}  // namespace qv::platform
