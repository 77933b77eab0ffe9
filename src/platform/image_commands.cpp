// "plugin:image|…": the images pages make (decoded off the UI thread before the command runs:
// decode_images_first).
#include "platform/command_table.h"
#include "platform/page_image.h"
#include "platform/resources.h"

namespace qv::platform {

using json = nlohmann::ordered_json;

namespace {

// Keeps the image as a resource of the calling document and answers its rid.
void keep(CommandRequest& req, std::shared_ptr<const RgbaImage> image) {
  auto held = std::make_shared<PageImage>(std::move(image));
  auto rid = resource_table(req.app)->add(resource_owner_of(req), held);
  if (!rid) return fail(req, rid.error());
  answer(req, *rid);
}

void keep(CommandRequest& req, const Result<std::shared_ptr<const RgbaImage>>& image) {
  if (!image) return fail(req, image.error());
  keep(req, *image);
}

std::shared_ptr<PageImage> image_of(CommandRequest& req) {
  auto rid = read_u64_arg(req, "rid");
  if (!rid) return fail(req, rid.error()), nullptr;
  auto image = resource_table(req.app)->find<PageImage>(resource_owner_of(req), *rid);
  if (!image) fail(req, format_text(RESOURCE_NOT_FOUND, {std::to_string(*rid)}));
  return image;
}

class ImagePlugin final : public TablePlugin {
 public:
  ImagePlugin() : TablePlugin("image") {
    // {rgba: [bytes], width, height}
    add("new", [](CommandRequest& req) {
      auto w = read_u64_arg(req, "width");
      if (!w) return fail(req, w.error());
      auto h = read_u64_arg(req, "height");
      if (!h) return fail(req, h.error());
      auto rgba = read_json_arg(req, "rgba");
      if (!rgba) return fail(req, rgba.error());
      json raw{{"rgba", std::move(*rgba)}, {"width", *w}, {"height", *h}};
      keep(req, read_image_arg(req, raw));
    });
    // {bytes: [bytes]}, or the encoded bytes as the command's raw payload.
    add("from_bytes", [](CommandRequest& req) {
      if (req.has_bytes()) return keep(req, read_image_payload(req));
      auto bytes = read_json_arg(req, "bytes");
      if (!bytes) return fail(req, bytes.error());
      if (!bytes->is_array())
        return fail(req, format_text(INVALID_ARGS, {"bytes", req.command_name(), "expected an array of bytes"}));
      keep(req, read_image_arg(req, *bytes));
    });
    // {path}
    add("from_path", [](CommandRequest& req) {
      auto path = read_text_arg(req, "path");
      if (!path) return fail(req, path.error());
      keep(req, read_image_arg(req, json(*path)));
    });
    // {rid}: the pixels as raw bytes (an ArrayBuffer in the page), RGBA, rows top to bottom.
    add("rgba", [](CommandRequest& req) {
      auto image = image_of(req);
      if (!image) return;
      const auto& px = image->image()->rgba;
      reply_to_page(req.reply, qv::Bytes(px.begin(), px.end()));
    });
    // {rid}: {width, height}
    add("size", [](CommandRequest& req) {
      auto image = image_of(req);
      if (!image) return;
      answer(req, json{{"width", image->image()->width}, {"height", image->image()->height}});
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
