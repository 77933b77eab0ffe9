#include "platform/page_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/bridge.h"
#include "platform/command_table.h"
#include "support/files.h"

namespace qv::platform {

namespace {

std::string text_of(std::uint64_t n) { return std::to_string(n); }

// Writes to the loader in pieces, so that an image found too large stops the decoder before
// it has taken the whole of its pixels.
constexpr std::size_t DECODE_PIECE = 64 * 1024;

struct LoaderSize {
  std::optional<std::string> refused;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* state = static_cast<LoaderSize*>(data);
  auto ok = check_image_size(static_cast<std::uint64_t>(std::max(width, 0)),
                             static_cast<std::uint64_t>(std::max(height, 0)));
  if (!ok) {
    state->refused = ok.error();
    // Decode no more than one pixel while the rest of the input is drained.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

RgbaImage pixbuf_to_rgba(GdkPixbuf* pixbuf) {
  GdkPixbuf* with_alpha = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, pixels + std::size_t(y) * stride,
                std::size_t(out.width) * 4);
  g_object_unref(with_alpha);
  return out;
}

}  // namespace

Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return make_error(IMAGE_EMPTY_SIZE);
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE || width * height > MAX_IMAGE_PIXELS)
    return make_error(format_text(IMAGE_TOO_LARGE, {text_of(width), text_of(height), text_of(MAX_IMAGE_SIDE),
                                                    text_of(MAX_IMAGE_SIDE)}));
  return {};
}

Result<RgbaImage> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_ENCODED_IMAGE_BYTES)
    return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
  if (bytes.empty()) return make_error(format_text(IMAGE_NOT_DECODED, {"no bytes"}));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  LoaderSize state;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &state);
  GError* error = nullptr;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size() && !state.refused; at += DECODE_PIECE) {
    std::size_t n = std::min(DECODE_PIECE, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error);
  }
  // Closing finishes the decoding; after a failure or a refusal its own error adds nothing.
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, ok && !state.refused ? &close_error : nullptr);
  Result<RgbaImage> out = make_error("");
  if (state.refused) {
    out = make_error(*state.refused);
  } else if (!ok || !closed) {
    GError* e = error ? error : close_error;
    out = make_error(format_text(IMAGE_NOT_DECODED, {e ? e->message : "unknown format"}));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The loader's own view of the size is checked again: a format may not tell it up front.
    auto size = check_image_size(static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)),
                                 static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)));
    out = size ? Result<RgbaImage>(pixbuf_to_rgba(pixbuf)) : Result<RgbaImage>(Error{size.error()});
  } else {
    out = make_error(format_text(IMAGE_NOT_DECODED, {"no picture in the data"}));
  }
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
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error(format_text(IMAGE_NOT_A_FILE, {path}));
  }
  if (static_cast<std::uint64_t>(st.st_size) > MAX_ENCODED_IMAGE_BYTES) {
    ::close(fd);
    return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return make_error(format_text(IMAGE_FILE_NOT_READ, {path, std::strerror(e)}));
    }
    if (n == 0) break;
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
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return make_error(format_text(IMAGE_RGBA_LENGTH, {text_of(image.rgba.size()), text_of(image.width),
                                                      text_of(image.height),
                                                      text_of(std::uint64_t(image.width) * image.height * 4)}));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guint8*>(image.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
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
  if (!png) return make_error(format_text(IMAGE_NOT_WRITTEN, {path, png.error()}));
  auto written = replace_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), "png-tmp");
  if (!written) return make_error(format_text(IMAGE_NOT_WRITTEN, {path, written.error()}));
  return {};
}

namespace {

Result<std::vector<std::uint8_t>> byte_array(const nlohmann::ordered_json& value) {
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    auto n = whole_number(b);
    if (!n || *n > 255) return make_error(IMAGE_ARG_INVALID);
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const RgbaImage>> read_image_arg(const CommandRequest& req,
                                                        const nlohmann::ordered_json& value) {
  using Out = Result<std::shared_ptr<const RgbaImage>>;
  auto wrap = [](Result<RgbaImage> r) -> Out {
    if (!r) return Error{r.error()};
    return std::shared_ptr<const RgbaImage>(std::make_shared<RgbaImage>(std::move(r).value()));
  };
  if (auto n = whole_number(value)) {
    std::uint64_t rid = *n;
    auto image = resource_table(req.app)->find<PageImage>(resource_owner_of(req), rid);
    if (!image) return make_error(format_text(RESOURCE_NOT_FOUND, {text_of(rid)}));
    return image->image();
  }
  if (value.is_string()) return wrap(decode_image_file(value.get<std::string>()));
  if (value.is_array()) {
    if (value.size() > MAX_ENCODED_IMAGE_BYTES)
      return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
    auto bytes = byte_array(value);
    if (!bytes) return Error{bytes.error()};
    return wrap(decode_image_bytes(*bytes));
  }
  if (value.is_object()) {
    auto rgba = value.find("rgba");
    auto w = value.find("width");
    auto h = value.find("height");
    std::optional<std::uint64_t> width, height;
    if (w != value.end()) width = whole_number(*w);
    if (h != value.end()) height = whole_number(*h);
    if (rgba == value.end() || !rgba->is_array() || !width || !height) return make_error(IMAGE_ARG_INVALID);
    // The size first, so that a huge claimed size is refused before the array is copied.
    if (auto ok = check_image_size(*width, *height); !ok) return Error{ok.error()};
    auto bytes = byte_array(*rgba);
    if (!bytes) return Error{bytes.error()};
    return wrap(image_from_rgba(std::move(*bytes), *width, *height));
  }
  return make_error(IMAGE_ARG_INVALID);
}

}  // namespace qv::platform
