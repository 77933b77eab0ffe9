// Image arguments of page commands: read in the forms pages send them, and decoded off the UI
// thread before the command runs (decode_images_first).
#include <deque>
#include <unordered_map>

#include <asio/strand.hpp>

#include "platform/app_core.h"
#include "platform/command_table.h"
#include "platform/page_image.h"
#include "platform/runtime.h"

namespace qv::platform {

namespace {

using json = nlohmann::ordered_json;
using Decoded = Result<std::shared_ptr<const RgbaImage>>;

// Answers a command that waited for its images while its document went away (nobody hears it).
constexpr const char* DOCUMENT_GONE = "the page that sent {} is gone";

std::string text_of(std::uint64_t n) { return std::to_string(n); }

Decoded shared(Result<RgbaImage> r) {
  if (!r) return Error{r.error()};
  return std::shared_ptr<const RgbaImage>(std::make_shared<RgbaImage>(std::move(r).value()));
}

Result<std::vector<std::uint8_t>> byte_array(const json& value) {
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    auto n = whole_number(b);
    if (!n || *n > 255) return make_error(IMAGE_ARG_INVALID);
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// A path or an array of encoded bytes, decoded.
Decoded decode_value(const json& value) {
  if (value.is_string()) return shared(decode_image_file(value.get<std::string>()));
  if (value.size() > MAX_ENCODED_IMAGE_BYTES)
    return make_error(format_text(IMAGE_BYTES_TOO_LARGE, {text_of(MAX_ENCODED_IMAGE_BYTES)}));
  auto bytes = byte_array(value);
  if (!bytes) return Error{bytes.error()};
  return shared(decode_image_bytes(*bytes));
}

Decoded decode_payload(const CommandRequest& req) {
  const auto& bytes = std::get<std::vector<std::uint8_t>>(req.payload);
  return shared(decode_image_bytes(bytes));
}

// The images of one command, decoded before it runs, found by their value.
struct DecodedImages {
  std::unordered_multimap<std::size_t, std::pair<const json*, Decoded>> by_value;
  std::optional<Decoded> payload;

  const Decoded* find(const json& value) const {
    auto [from, to] = by_value.equal_range(std::hash<json>{}(value));
    for (auto it = from; it != to; ++it)
      if (*it->second.first == value) return &it->second.second;
    return nullptr;
  }
};

// Set while a command whose images were decoded first runs (UI thread).
thread_local const DecodedImages* decoded_now = nullptr;

// The commands of the components made by decode_images_first, in the order they came (UI
// thread; the decoding reads an entry's request on the blocking pool until it is ready).
struct ImageCommandQueue {
  struct Entry {
    std::shared_ptr<Plugin> inner;
    CommandRequest req;
    ImageArgs args;
    std::uint64_t mark = 0;  // the window's documents when the command came
    DecodedImages images;
    bool ready = false;
  };
  std::deque<std::shared_ptr<Entry>> entries;
  bool running = false;
  // One decoding at a time: a burst of images costs one image's memory at once, not a pool's.
  asio::strand<asio::any_io_executor> decoder = asio::make_strand(blocking_executor());
};

// Decodes the entry's images (blocking pool): each distinct value once, and no more for one
// command than a document may keep.
void decode_all(ImageCommandQueue::Entry& e) {
  std::size_t count = 0, total = 0;
  auto one = [&](auto&& decode) -> Decoded {
    if (count >= MAX_RESOURCES_PER_DOCUMENT)
      return make_error(format_text(TOO_MANY_RESOURCES, {text_of(MAX_RESOURCES_PER_DOCUMENT)}));
    const std::string too_large = format_text(RESOURCES_TOO_LARGE, {text_of(MAX_RESOURCE_BYTES_PER_DOCUMENT)});
    if (total > MAX_RESOURCE_BYTES_PER_DOCUMENT) return make_error(too_large);
    ++count;
    Decoded d = decode();
    if (d) total += (*d)->rgba.size();
    if (total > MAX_RESOURCE_BYTES_PER_DOCUMENT) return make_error(too_large);
    return d;
  };
  if (e.args.payload) e.images.payload = one([&] { return decode_payload(e.req); });
  for (const json* value : e.args.values) {
    if (e.images.find(*value)) continue;
    Decoded d = one([&] { return decode_value(*value); });
    e.images.by_value.emplace(std::hash<json>{}(*value), std::pair{value, std::move(d)});
  }
}

void run_ready(const AppContext& ctx) {
  auto queue = app_state<ImageCommandQueue>(ctx);
  if (queue->running) return;
  queue->running = true;
  while (!queue->entries.empty() && queue->entries.front()->ready) {
    auto e = queue->entries.front();
    queue->entries.pop_front();
    if (!resource_table(ctx)->document_current(resource_owner_of(e->req), e->mark)) {
      reply_to_page(e->req.reply, Error{format_text(DOCUMENT_GONE, {e->req.key})});
      continue;
    }
    decoded_now = &e->images;
    bool handled = e->inner->handle_command(e->req);
    decoded_now = nullptr;
    if (!handled) reply_to_page(e->req.reply, Error{format_text(COMMAND_NOT_FOUND, {e->req.command_name()})});
  }
  queue->running = false;
}

class DecodingPlugin final : public Plugin {
 public:
  DecodingPlugin(std::shared_ptr<Plugin> inner, ImageArgFinder find)
      : inner_(std::move(inner)), find_(std::move(find)) {}

  std::string name() const override { return inner_->name(); }
  std::string page_script() const override { return inner_->page_script(); }
  Result<void> init(const AppContext& ctx) override { return inner_->init(ctx); }
  void on_run_event(const AppContext& ctx, const RunEvent& ev) override { inner_->on_run_event(ctx, ev); }
  void on_window_created(const ShellWindow& w) override { inner_->on_window_created(w); }
  void on_window_event(const ShellWindow& w, const WindowEvent& ev) override { inner_->on_window_event(w, ev); }

  bool handle_command(CommandRequest& req) override {
    auto queue = app_state<ImageCommandQueue>(req.app);
    ImageArgs found = find_(req);
    if (found.values.empty() && !found.payload && queue->entries.empty()) return inner_->handle_command(req);
    auto e = std::make_shared<ImageCommandQueue::Entry>();
    e->inner = inner_;
    e->mark = resource_table(req.app)->document_mark(req.window_label);
    e->req = std::move(req);
    // Found again in the request's new place: the decoding reads the values where they are.
    e->args = find_(e->req);
    e->ready = e->args.values.empty() && !e->args.payload;
    queue->entries.push_back(e);
    AppContext ctx = e->req.app;
    if (e->ready) {
      run_ready(ctx);
      return true;
    }
    std::weak_ptr<detail::AppCore> weak = ctx.core_ptr();
    asio::post(queue->decoder, [e, weak] {
      decode_all(*e);
      auto core = weak.lock();
      if (!core) return;
      core->run_on_ui([e, weak] {
        auto core = weak.lock();
        if (!core) return;
        e->ready = true;
        run_ready(AppContext(core));
      });
    });
    return true;
  }

 private:
  std::shared_ptr<Plugin> inner_;
  ImageArgFinder find_;
};

void find_icons(const json& v, ImageArgs& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "icon" && (it->is_string() || it->is_array())) out.values.push_back(&*it);
      else find_icons(*it, out);
    }
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (item.is_structured()) find_icons(item, out);
  }
}

}  // namespace

Result<std::shared_ptr<const RgbaImage>> read_image_arg(const CommandRequest& req, const json& value) {
  if (decoded_now && (value.is_string() || value.is_array()))
    if (const Decoded* d = decoded_now->find(value)) return *d;
  if (auto n = whole_number(value)) {
    std::uint64_t rid = *n;
    auto image = resource_table(req.app)->find<PageImage>(resource_owner_of(req), rid);
    if (!image) return make_error(format_text(RESOURCE_NOT_FOUND, {text_of(rid)}));
    return image->image();
  }
  if (value.is_string() || value.is_array()) return decode_value(value);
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
    return shared(image_from_rgba(std::move(*bytes), *width, *height));
  }
  return make_error(IMAGE_ARG_INVALID);
}

Result<std::shared_ptr<const RgbaImage>> read_image_payload(const CommandRequest& req) {
  if (decoded_now && decoded_now->payload) return *decoded_now->payload;
  return decode_payload(req);
}

ImageArgs find_icon_args(const CommandRequest& req) {
  ImageArgs out;
  if (const auto* args = std::get_if<json>(&req.payload)) find_icons(*args, out);
  return out;
}

std::shared_ptr<Plugin> decode_images_first(std::shared_ptr<Plugin> inner, ImageArgFinder find) {
  return std::make_shared<DecodingPlugin>(std::move(inner), std::move(find));
}

}  // namespace qv::platform
