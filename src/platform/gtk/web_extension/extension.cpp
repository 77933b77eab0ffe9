// The page channel's end in WebKit's web process. The window shell names this library's folder
// to its web context; WebKit loads it into every web process it starts.
//
// In the main frame of every page, before any script of a new document runs, it puts the
// transport function (protocol.h, TRANSPORT_GLOBAL) on the window; js/core.js takes it away
// again before the page's own scripts run. Frames get nothing. Each call becomes one
// WebKitUserMessage to the page's web view that says whether the sending frame is the main
// frame and what the generation and the URL of the calling document are; the reply settles the
// call. Each new document of the main frame is announced to the view first (protocol.h).
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol.h"

namespace {

using namespace qv::page_channel;

constexpr const char* BYTES_NOT_RECEIVED = "the reply's bytes could not be received: ";
constexpr const char* TEXT_NOT_RECEIVED = "the reply could not be received: ";
constexpr const char* PAYLOAD_NOT_SENT = "the bytes could not be sent: ";

WebKitWebExtension* the_extension = nullptr;

// The frame a transport function was put on, in its page. The function outlives neither in
// use: a call finds them again and does nothing once either is gone.
struct Owner {
  GWeakRef frame;
  guint64 page_id = 0;
  guint64 generation = 0;  // the document's (see protocol.h)
};

// A new document's generation: random, so that no document can tell or pick another's, and
// never 0 (which the window shell reads as "not known").
guint64 new_generation() {
  guint64 g = 0;
  for (int tries = 0; g == 0 && tries < 4; ++tries) {
    if (getrandom(&g, sizeof g, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof g)) g = 0;
  }
  // Without the system's generator (a sandbox that refuses the call): GLib's, which it seeds from
  // the system's random source.
  while (g == 0) g = (guint64(g_random_int()) << 32) | g_random_int();
  return g;
}

void free_owner(gpointer data) {
  auto* owner = static_cast<Owner*>(data);
  g_weak_ref_clear(&owner->frame);
  delete owner;
}

// A call waiting for its reply: the page's two settling functions.
struct Pending {
  JSCValue* on_reply;
  JSCValue* on_error;
  ~Pending() {
    g_object_unref(on_reply);
    g_object_unref(on_error);
  }
};

// A byte string variant over the text (copied).
GVariant* bytestring(const void* data, gsize size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

GVariant* bytestring(const char* text) { return bytestring(text, text ? std::strlen(text) : 0); }

// A JavaScript string as a byte string variant of its UTF-8 form.
GVariant* bytestring(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return v;
}

void call(JSCValue* fn, JSCValue* arg) {
  JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, arg, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

// The engine hands out a large buffer's memory untouched; the read would then fault it in one
// 4 KiB page at a time (on virtual machines that shadow the page tables, those faults cost more
// than the copy). Huge pages for the whole 2 MiB blocks inside the buffer, where the system
// keeps them; the advice changes how the memory is backed, never what it holds.
void advise_huge_pages(char* data, guint64 size) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / HUGE_PAGE * HUGE_PAGE;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads size bytes from the start of fd into data: 0, or the errno of the failure.
int read_all(int fd, char* data, guint64 size) {
  guint64 done = 0;
  while (done < size) {
    ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<guint64>(n);
  }
  return 0;
}

void reject(const Pending& p, const std::string& text) {
  JSCValue* message = jsc_value_new_string(jsc_value_get_context(p.on_error), text.c_str());
  call(p.on_error, message);
  g_object_unref(message);
}

// The text of a (ay) reply, as a JavaScript string (bytes that are not UTF-8 become U+FFFD).
JSCValue* reply_text(JSCContext* js, GVariant* params) {
  GVariant* child = g_variant_get_child_value(params, 0);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(child, &size, 1));
  gchar* valid = g_utf8_make_valid(data ? data : "", static_cast<gssize>(size));
  JSCValue* text = jsc_value_new_string(js, valid);
  g_free(valid);
  g_variant_unref(child);
  return text;
}

constexpr const char* NO_SEALED_MEMORY = "no sealed memory of that size";

// The reply's descriptor at index (a duplicate, the caller's to close) when it is a memfd of
// exactly size bytes sealed against change; -1 otherwise.
int sealed_reply_fd(WebKitUserMessage* reply, guint64 size, gint32 index) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) return -1;
  int fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fd >= 0 && !is_sealed_memfd(fd, size)) {
    close(fd);
    return -1;
  }
  return fd;
}

// An ArrayBuffer holding the bytes of the reply's memfd, read straight into the buffer's memory.
// The buffer is the engine's own: WebKit's web process refuses ArrayBuffers over memory from
// anywhere else (outside the engine's caged heap), so the memfd cannot back the buffer itself;
// it is closed once read, and the buffer goes with the page's other garbage.
JSCValue* reply_buffer(JSCContext* js, WebKitUserMessage* reply, guint64 size, gint32 index,
                       std::string* error) {
  int fd = size > 0 ? sealed_reply_fd(reply, size, index) : -1;
  if (size > 0 && fd < 0) {
    *error = std::string(BYTES_NOT_RECEIVED) + NO_SEALED_MEMORY;
    return nullptr;
  }
  JSCValue* array = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, size);
  if (JSCException* e = jsc_context_get_exception(js)) {
    *error = std::string(BYTES_NOT_RECEIVED) + jsc_exception_get_message(e);
    jsc_context_clear_exception(js);
    if (array) g_object_unref(array);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  if (size == 0) return buffer;
  auto* data = static_cast<char*>(jsc_value_array_buffer_get_data(buffer, nullptr));
  advise_huge_pages(data, size);
  int failure = read_all(fd, data, size);
  close(fd);
  if (failure) {
    g_object_unref(buffer);
    *error = std::string(BYTES_NOT_RECEIVED) + std::strerror(failure);
    return nullptr;
  }
  return buffer;
}

// The text in the reply's sealed memfd, mapped read-only with its pages mapped at once (one
// call, not a fault per page); unmapped when the bytes are let go.
GBytes* reply_file_text(WebKitUserMessage* reply, guint64 size, gint32 index, std::string* error) {
  int fd = size > 0 ? sealed_reply_fd(reply, size, index) : -1;
  if (fd < 0) {
    *error = std::string(TEXT_NOT_RECEIVED) + NO_SEALED_MEMORY;
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  int failure = map == MAP_FAILED ? errno : 0;
  close(fd);
  if (failure) {
    *error = std::string(TEXT_NOT_RECEIVED) + std::strerror(failure);
    return nullptr;
  }
  struct Mapping {
    void* data;
    gsize size;
  };
  auto* mapping = new Mapping{map, size};
  return g_bytes_new_with_free_func(map, size, [](gpointer m) {
    auto* mapping = static_cast<Mapping*>(m);
    munmap(mapping->data, mapping->size);
    delete mapping;
  }, mapping);
}

void settle(const Pending& p, WebKitUserMessage* reply) {
  JSCContext* js = jsc_value_get_context(p.on_reply);
  const char* name = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!name || !params) return;
  if (std::strcmp(name, MESSAGE_JSON) == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE(REPLY_TEXT_TYPE))) {
    GVariant* child = g_variant_get_child_value(params, 0);
    GBytes* bytes = g_variant_get_data_as_bytes(child);
    JSCValue* text = jsc_value_new_string_from_bytes(js, bytes);
    call(p.on_reply, text);
    g_object_unref(text);
    g_bytes_unref(bytes);
    g_variant_unref(child);
  } else if (std::strcmp(name, MESSAGE_JSON_FILE) == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE(REPLY_BYTES_TYPE))) {
    guint64 size = 0;
    gint32 index = -1;
    g_variant_get(params, REPLY_BYTES_TYPE, &size, &index);
    std::string error;
    GBytes* bytes = reply_file_text(reply, size, index, &error);
    if (!bytes) return reject(p, error);
    JSCValue* text = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    call(p.on_reply, text);
    g_object_unref(text);
  } else if (std::strcmp(name, MESSAGE_ERROR) == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE(REPLY_TEXT_TYPE))) {
    JSCValue* text = reply_text(js, params);
    call(p.on_error, text);
    g_object_unref(text);
  } else if (std::strcmp(name, MESSAGE_BYTES) == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE(REPLY_BYTES_TYPE))) {
    guint64 size = 0;
    gint32 index = -1;
    g_variant_get(params, REPLY_BYTES_TYPE, &size, &index);
    std::string error;
    JSCValue* buffer = reply_buffer(js, reply, size, index, &error);
    if (!buffer) return reject(p, error);
    call(p.on_reply, buffer);
    g_object_unref(buffer);
  }
}

void on_reply_message(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply) {
    settle(*pending, reply);
    g_object_unref(reply);
  } else {
    // Released unanswered, or the view is gone: the call never settles.
    g_error_free(error);
  }
  delete pending;
}

// The URL of the document whose global object js is, as a byte string variant: its location's
// href, which is that document's own URL (the frame's loader may already be on its way to the
// next one, or have given that up). Both properties are unforgeable, so page script can neither
// shadow nor redefine them. Empty when there is no location to read.
GVariant* document_url(JSCContext* js) {
  JSCValue* global = jsc_context_get_global_object(js);
  JSCValue* location = jsc_value_object_get_property(global, "location");
  JSCValue* href = location && jsc_value_is_object(location) ? jsc_value_object_get_property(location, "href") : nullptr;
  GVariant* url = href && jsc_value_is_string(href) ? bytestring(href) : bytestring("");
  if (href) g_object_unref(href);
  if (location) g_object_unref(location);
  g_object_unref(global);
  jsc_context_clear_exception(js);
  return url;
}

// The message for one call, or nullptr with an exception thrown in js.
WebKitUserMessage* command_message(JSCContext* js, WebKitFrame* frame, guint64 generation,
                                   JSCValue* key, JSCValue* payload) {
  GVariant* url = document_url(js);
  gboolean main_frame = webkit_frame_is_main_frame(frame);
  if (jsc_value_is_string(payload)) {
    GBytes* text = jsc_value_to_string_as_bytes(payload);
    gsize size = g_bytes_get_size(text);
    if (size > ARGS_TEXT_WITHHELD_ABOVE) {
      g_bytes_unref(text);
      GVariant* params = g_variant_new("(bt@ay@ayt)", main_frame, generation, url, bytestring(key), guint64(size));
      return webkit_user_message_new(MESSAGE_JSON_WITHHELD, params);
    }
    GVariant* args = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE);
    g_bytes_unref(text);
    GVariant* params = g_variant_new("(bt@ay@ay@ay)", main_frame, generation, url, bytestring(key), args);
    return webkit_user_message_new(MESSAGE_JSON, params);
  }
  const void* data = nullptr;
  gsize size = 0;
  if (jsc_value_is_array_buffer(payload)) {
    data = jsc_value_array_buffer_get_data(payload, &size);
  } else {
    data = jsc_value_typed_array_get_data(payload, nullptr);
    size = jsc_value_typed_array_get_size(payload);
  }
  GUnixFDList* fds = nullptr;
  gint32 index = -1;
  if (size > 0) {
    int fd = sealed_memfd(PAYLOAD_MEMFD_NAME, data, size);
    if (fd < 0) {
      g_variant_unref(g_variant_ref_sink(url));
      jsc_context_throw(js, (std::string(PAYLOAD_NOT_SENT) + std::strerror(errno)).c_str());
      return nullptr;
    }
    fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    index = 0;
  }
  GVariant* params = g_variant_new("(bt@ay@ayth)", main_frame, generation, url, bytestring(key), guint64(size), index);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(MESSAGE_BYTES, params, fds);
  if (fds) g_object_unref(fds);
  return message;
}

// __SHELL_CHANNEL__(key, payload, onReply, onError)
void transport(GPtrArray* args, gpointer data) {
  JSCContext* js = jsc_context_get_current();
  auto arg = [args](guint i) { return i < args->len ? static_cast<JSCValue*>(g_ptr_array_index(args, i)) : nullptr; };
  JSCValue *key = arg(0), *payload = arg(1), *on_reply = arg(2), *on_error = arg(3);
  if (!key || !jsc_value_is_string(key) || !payload ||
      !(jsc_value_is_string(payload) || jsc_value_is_array_buffer(payload) || jsc_value_is_typed_array(payload)) ||
      !on_reply || !jsc_value_is_function(on_reply) || !on_error || !jsc_value_is_function(on_error)) {
    jsc_context_throw_with_name(js, "TypeError", "expected (key, payload, onReply, onError)");
    return;
  }
  auto* owner = static_cast<Owner*>(data);
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&owner->frame));
  WebKitWebPage* page = the_extension ? webkit_web_extension_get_page(the_extension, owner->page_id) : nullptr;
  if (!frame || !page) {
    if (frame) g_object_unref(frame);
    return;
  }
  // A function kept from a document the frame has since left speaks for nobody.
  JSCContext* current = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  bool same_document = current == js;
  g_object_unref(current);
  WebKitUserMessage* message = same_document ? command_message(js, frame, owner->generation, key, payload) : nullptr;
  g_object_unref(frame);
  if (!message) return;
  auto* pending = new Pending{JSC_VALUE(g_object_ref(on_reply)), JSC_VALUE(g_object_ref(on_error))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply_message, pending);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* owner = new Owner;
  g_weak_ref_init(&owner->frame, frame);
  owner->page_id = webkit_web_page_get_id(page);
  owner->generation = new_generation();
  // The window shell hears of the new document before any of its commands.
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(MESSAGE_DOCUMENT, g_variant_new(DOCUMENT_TYPE, owner->generation)), nullptr,
      nullptr, nullptr);
  JSCValue* fn = jsc_value_new_function_variadic(js, nullptr, G_CALLBACK(transport), owner, free_owner, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(js);
  jsc_value_object_define_property_data(global, TRANSPORT_GLOBAL, JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  std::string generation = std::to_string(owner->generation);
  JSCValue* text = jsc_value_new_string(js, generation.c_str());
  jsc_value_object_define_property_data(global, DOCUMENT_GLOBAL, JSC_VALUE_PROPERTY_CONFIGURABLE, text);
  g_object_unref(text);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  the_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
