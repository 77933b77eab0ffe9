// "plugin:image|…": the images pages make (decoded off the UI thread before the command runs:
// decode_images_first).
#include "platform/command_table.h"
#include "platform/page_image.h"
#include "platform/resources.h"

namespace qv::platform {

using json = nlohmann::ordered_json;

namespace {

// Keeps the image as a resource of the calling document and answers its rid.
void keep(CommandRequest& req, const Result<std::shared_ptr<const RgbaImage>>& image) {
  if (!image) return reply_to_page(req.reply, Error{image.error()});
  reply_to_page(req.reply, resource_table(req.app)->add(resource_owner_of(req), std::make_shared<PageImage>(*image)));
}

// The "bytes" argument of from_bytes: an array (of bytes, which the image reader checks).
Result<json> read_byte_list_arg(const CommandRequest& req) {
  auto bytes = read_json_arg(req, "bytes");
  if (!bytes) return Error{bytes.error()};
  if (!bytes->is_array()) return arg_error(req, "bytes", "expected an array of bytes");
  return bytes;
}

class ImagePlugin final : public TablePlugin {
 public:
  ImagePlugin() : TablePlugin("image") {
    // {rgba: [bytes], width, height}
    add("new", [](CommandRequest& req) {
      std::uint64_t w = 0, h = 0;
      json rgba;
      if (!take_arg(req, read_u64_arg(req, "width"), w) || !take_arg(req, read_u64_arg(req, "height"), h) ||
          !take_arg(req, read_json_arg(req, "rgba"), rgba))
        return;
      json raw{{"rgba", std::move(rgba)}, {"width", w}, {"height", h}};
      keep(req, read_image_arg(req, raw));
    });
    // {bytes: [bytes]}, or the encoded bytes as the command's raw payload.
    add("from_bytes", [](CommandRequest& req) {
      if (req.has_bytes()) return keep(req, read_image_payload(req));
      json bytes;
      if (!take_arg(req, read_byte_list_arg(req), bytes)) return;
      keep(req, read_image_arg(req, bytes));
    });
    // {path}
    add("from_path", [](CommandRequest& req) {
      std::string path;
      if (!take_arg(req, read_text_arg(req, "path"), path)) return;
      keep(req, read_image_arg(req, json(path)));
    });
    // {rid}: the pixels as raw bytes (an ArrayBuffer in the page), RGBA, rows top to bottom.
    add("rgba", [](CommandRequest& req) {
      std::shared_ptr<PageImage> image;
      if (!take_arg(req, read_resource_arg<PageImage>(req), image)) return;
      const auto& px = image->image()->rgba;
      reply_to_page(req.reply, qv::Bytes(px.begin(), px.end()));
    });
    // {rid}: {width, height}
    add("size", [](CommandRequest& req) {
      std::shared_ptr<PageImage> image;
      if (!take_arg(req, read_resource_arg<PageImage>(req), image)) return;
      reply_to_page(req.reply, json{{"width", image->image()->width}, {"height", image->image()->height}});
    });
  }
};

// What from_bytes and from_path decode: the raw payload, the "bytes" array, the "path" text.
ImageArgs image_command_args(const CommandRequest& req) {
  ImageArgs out;
  if (req.has_bytes()) {
    out.payload = req.command_name() == "from_bytes";
    return out;
  }
  const json& args = std::get<json>(req.payload);
  if (!args.is_object()) return out;
  const char* key = req.command_name() == "from_bytes" ? "bytes" : req.command_name() == "from_path" ? "path" : nullptr;
  if (!key) return out;
  auto it = args.find(key);
  if (it != args.end() && (it->is_array() || it->is_string())) out.values.push_back(&*it);
  return out;
}

}  // namespace

std::shared_ptr<Plugin> make_image_plugin() {
  return decode_images_first(std::make_shared<ImagePlugin>(), image_command_args);
}

}  // namespace qv::platform
