#pragma once
// Images that pages make ("plugin:image|…"): pixels in RGBA order, 8 bits a channel, rows top
// to bottom without padding. Decoded from encoded bytes, read from a file, or taken as raw
// RGBA with a width and height.
//
// Encoded bytes are taken in a fixed set of formats, told by their first bytes: PNG, JPEG,
// GIF, ICO, BMP, and WebP where a WebP decoder for gdk-pixbuf is installed. Only the
// gdk-pixbuf decoder of that format is handed the bytes; any other format (SVG, TIFF, XPM,
// TGA, …) is refused before a decoder sees it. Every image is bounded (MAX_IMAGE_SIDE,
// MAX_IMAGE_PIXELS, MAX_ENCODED_IMAGE_BYTES): the size its header declares is checked before a
// decoder starts, and again when the decoder reads it, before any pixel buffer exists.
//
// Page commands decode off the UI thread (decode_images_first): their images are decoded one
// at a time on the blocking pool, and the command runs on the UI thread once they are.
//
// An image a page made is a PageImage in the resource table, named by its rid. Other commands
// take an image argument in any of the forms a page sends (see read_image_arg) and keep the
// pixels themselves (shared, immutable), so closing the resource does not take the picture
// away from a menu item or tray icon that uses it; the document's budget counts them as long
// as any of its resources keeps them (kept_pixels).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/resources.h"
#include "support/result.h"

namespace qv::platform {

struct CommandRequest;
class Plugin;

// Pixels: rgba.size() == width * height * 4, width and height at least 1.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t MAX_IMAGE_SIDE = 4096;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = std::uint64_t(4096) * 4096;
inline constexpr std::size_t MAX_ENCODED_IMAGE_BYTES = std::size_t(32) << 20;

// Errors ({} in order as named).
inline constexpr const char* IMAGE_TOO_LARGE = "the image is {}x{} pixels; at most {}x{} are allowed";
inline constexpr const char* IMAGE_BYTES_TOO_LARGE = "the encoded image is larger than {} bytes";
inline constexpr const char* IMAGE_NOT_DECODED = "the image could not be decoded: {}";
inline constexpr const char* IMAGE_EMPTY_SIZE = "an image needs a width and a height of at least 1";
inline constexpr const char* IMAGE_RGBA_LENGTH = "{} bytes of RGBA pixels given for a {}x{} image, which needs {}";
inline constexpr const char* IMAGE_FILE_NOT_READ = "the image file {} could not be read: {}";
inline constexpr const char* IMAGE_NOT_A_FILE = "{} is not a regular file";
inline constexpr const char* IMAGE_ARG_INVALID =
    "an image is given as an image resource id, a file path, an array of encoded bytes or "
    "{\"rgba\", \"width\", \"height\"}";
inline constexpr const char* IMAGE_NOT_WRITTEN = "the image could not be written to {}: {}";
// {}: the format's name, e.g. "SVG".
inline constexpr const char* IMAGE_FORMAT_REFUSED =
    "images in the {} format are not taken; PNG, JPEG, GIF, ICO, BMP and WebP are";
inline constexpr const char* IMAGE_FORMAT_UNKNOWN = "not a PNG, JPEG, GIF, ICO, BMP or WebP image";
inline constexpr const char* IMAGE_FORMAT_NOT_INSTALLED = "no decoder for {} images is installed";

// The checks of the caps above for an image of that size.
Result<void> check_image_size(std::uint64_t width, std::uint64_t height);

// The formats taken, by the names gdk-pixbuf gives their decoders ("png", "jpeg", "gif",
// "ico", "bmp", "webp"), and the one the bytes begin as: the name, or IMAGE_FORMAT_REFUSED
// naming a format that is not taken, or IMAGE_NOT_DECODED with IMAGE_FORMAT_UNKNOWN.
Result<std::string> sniff_image_format(std::span<const std::uint8_t> bytes);

// Decodes encoded bytes of a format taken (above) with that format's decoder alone. The size
// is checked from the header, and again when the decoder knows it, before the pixels exist.
Result<RgbaImage> decode_image_bytes(std::span<const std::uint8_t> bytes);
// Reads and decodes a regular file (not a FIFO or device: the open does not wait).
Result<RgbaImage> decode_image_file(const std::string& path);
// Raw pixels of that size; the length must be width * height * 4.
Result<RgbaImage> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width,
                                  std::uint64_t height);

// Writes the image as a PNG file at path, whole or not at all (a temporary file beside it,
// then renamed over path).
Result<void> write_png(const RgbaImage& image, const std::string& path);
// The PNG encoding of the image.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
// The image itself when neither side is longer than max_side, else scaled down (keeping its
// proportions) until the longer one is.
std::shared_ptr<const RgbaImage> fit_image(const std::shared_ptr<const RgbaImage>& image,
                                           std::uint32_t max_side);

// What a resource keeps by holding these pixels (counted once per document however many of
// its resources hold them), besides `own` bytes of its own.
KeptBytes kept_pixels(const std::shared_ptr<const RgbaImage>& image, std::size_t own = 0);

// An image in the resource table.
class PageImage final : public PageResource {
 public:
  explicit PageImage(std::shared_ptr<const RgbaImage> image) : image_(std::move(image)) {}
  const std::shared_ptr<const RgbaImage>& image() const { return image_; }
  KeptBytes kept() const override { return kept_pixels(image_); }

 private:
  std::shared_ptr<const RgbaImage> image_;
};

// An image argument as a page sends it:
//   a number                  the rid of an image of the calling document
//   a string                  a file path, decoded as decode_image_file
//   an array of numbers 0-255 encoded bytes, decoded as decode_image_bytes
//   {"rgba": [...], "width": w, "height": h}  raw pixels
// A raw-bytes payload of the whole command counts as encoded bytes when the caller passes it.
// Errors: RESOURCE_NOT_FOUND for an unknown rid, IMAGE_ARG_INVALID for any other shape, and
// the decoders' errors.
Result<std::shared_ptr<const RgbaImage>> read_image_arg(const CommandRequest& req,
                                                        const nlohmann::ordered_json& value);
// The command's raw-bytes payload decoded as an encoded image.
Result<std::shared_ptr<const RgbaImage>> read_image_payload(const CommandRequest& req);

// Which of a command's arguments are images to decode (paths and arrays of encoded bytes, as
// read_image_arg and read_image_payload read them): a component's own rule.
struct ImageArgs {
  std::vector<const nlohmann::ordered_json*> values;  // inside the request's payload
  bool payload = false;                                // the raw-bytes payload
};
using ImageArgFinder = std::function<ImageArgs(const CommandRequest&)>;
// The values under an "icon" key anywhere in the arguments (menus and tray icons).
ImageArgs find_icon_args(const CommandRequest& req);

// The component, with the images of each command decoded first, off the UI thread: a command
// that carries any waits for them (one decoding at a time on the blocking pool, at most a
// document's budget and resource count of pixels for one command), then runs on the UI thread,
// where read_image_arg / read_image_payload find them decoded. Commands of the components
// made so run in the order they came, those without images too; a command whose document is
// gone by then is answered with an error and not run.
std::shared_ptr<Plugin> decode_images_first(std::shared_ptr<Plugin> inner, ImageArgFinder find);

}  // namespace qv::platform
