#pragma once
// Images that pages make ("plugin:image|…"): pixels in RGBA order, 8 bits a channel, rows top
// to bottom without padding. Decoded with gdk-pixbuf from the encoded bytes of any format it
// reads (PNG, JPEG, ICO, …), read from a file, or taken as raw RGBA with a width and height.
// Every image is bounded (MAX_IMAGE_SIDE, MAX_IMAGE_PIXELS, MAX_ENCODED_IMAGE_BYTES): a larger
// one is refused with a clear error before it is decoded in full.
//
// An image a page made is a PageImage in the resource table, named by its rid. Other commands
// take an image argument in any of the forms a page sends (see read_image_arg) and keep the
// pixels themselves (shared, immutable), so closing the resource does not take the picture
// away from a menu item or tray icon that uses it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/resources.h"
#include "support/result.h"

namespace qv::platform {

struct CommandRequest;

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

// The checks of the caps above for an image of that size.
Result<void> check_image_size(std::uint64_t width, std::uint64_t height);

// Decodes encoded bytes (any format gdk-pixbuf reads). The size is checked as soon as the
// decoder knows it, before the pixels are decoded.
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

// An image in the resource table.
class PageImage final : public PageResource {
 public:
  explicit PageImage(std::shared_ptr<const RgbaImage> image) : image_(std::move(image)) {}
  const std::shared_ptr<const RgbaImage>& image() const { return image_; }
  std::size_t bytes() const override { return image_ ? image_->rgba.size() : 0; }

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

}  // namespace qv::platform
