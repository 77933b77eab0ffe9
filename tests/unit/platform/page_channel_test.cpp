// What the window shell's end of the page channel accepts from a web process: command messages
// as the extension sends them, with the descriptor of their bytes; and where it looks for the
// extension. No display needed: the messages are GVariants and descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

#include <string>
#include <vector>

#include "platform/gtk/page_channel.h"
#include "platform/gtk/web_extension/protocol.h"

namespace qv::platform {
namespace {

namespace pc = qv::page_channel;
using namespace std::string_literals;

// Wraps the bytes as an "ay" array of one-byte elements, so a NUL or bytes that are not UTF-8 are
// kept as they are. The new value is floating and is taken by the g_variant_new that embeds it.
GVariant* bytestring(const std::string& s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// The document id that every message here carries. The reads check that it comes back unchanged.
constexpr guint64 DOCUMENT = 0x9e3779b97f4a7c15u;

// Builds the "(bt@ay@ay@ay)" shape: main-frame flag, document, frame URL, key, then the argument
// text. ref_sink makes the test own the value, which read() then drops.
GVariant* json_params(bool main_frame, const std::string& url, const std::string& key, const std::string& args) {
  return g_variant_ref_sink(
      g_variant_new("(bt@ay@ay@ay)", main_frame, DOCUMENT, bytestring(url), bytestring(key), bytestring(args)));
}

// Builds the "(bt@ay@ayth)" shape: the byte count, then the index of the descriptor in the fd
// list. A count of 0 with index -1 means that no descriptor is sent.
GVariant* bytes_params(bool main_frame, std::uint64_t count, std::int32_t index, const std::string& key = "upload") {
  return g_variant_ref_sink(g_variant_new("(bt@ay@ayth)", main_frame, DOCUMENT, bytestring("https://app.test/"),
                                          bytestring(key), guint64(count), gint32(index)));
}

// A list holding fd (taken over).
GUnixFDList* list_of(int fd) { return g_unix_fd_list_new_from_array(&fd, 1); }

// Drops the test's references to params and fds whatever the result. Each case's variant and list
// are freed exactly once, and a null params is allowed for the malformed case.
Result<CommandMessage> read(const char* name, GVariant* params, GUnixFDList* fds = nullptr,
                            const RefuseCommand& refuse = {}) {
  auto r = read_command_message(name, params, fds, refuse);
  if (params) g_variant_unref(params);
  if (fds) g_object_unref(fds);
  return r;
}

TEST(PageChannel, ReadsJsonCommandsExactly) {
  // Texts are byte strings: a NUL or bytes that are not UTF-8 reach the bridge as they were.
  auto r = read(pc::MESSAGE_JSON, json_params(true, "https://app.test/x?y#z", "proof\0json\xff"s, R"({"a":[1,"é"]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The "s" suffix keeps the embedded NUL in the std::string, so the key is compared byte for
  // byte.
  EXPECT_EQ(r->key, "proof\0json\xff"s);
  EXPECT_EQ(r->frame_url, "https://app.test/x?y#z");
  EXPECT_EQ(r->document, DOCUMENT);
  EXPECT_FALSE(r->has_bytes);
  EXPECT_FALSE(r->withheld_args_size);
  // Taken as text: the arguments are parsed only once the command is admitted.
  EXPECT_EQ(r->args_text, R"({"a":[1,"é"]})");
  auto not_json = read(pc::MESSAGE_JSON, json_params(true, "https://app.test/", "k", "{nope"));
  ASSERT_TRUE(not_json.ok()) << not_json.error();
  EXPECT_EQ(not_json->args_text, "{nope");

  // Arguments that the extension kept back: only their size comes.
  auto withheld = read(pc::MESSAGE_JSON_WITHHELD,
                       g_variant_ref_sink(g_variant_new("(bt@ay@ayt)", TRUE, DOCUMENT, bytestring("https://www.app.test/"),
                                                        bytestring("app_version"), guint64(100u << 20))));
  ASSERT_TRUE(withheld.ok()) << withheld.error();
  EXPECT_EQ(withheld->key, "app_version");
  EXPECT_EQ(withheld->frame_url, "https://www.app.test/");
  // 100u << 20 is 104857600 bytes. Only this size arrives, and no argument text.
  EXPECT_EQ(withheld->withheld_args_size, std::optional<std::uint64_t>(100u << 20));
  EXPECT_TRUE(withheld->args_text.empty());
}

TEST(PageChannel, RefusesWhatIsNotACommandOfTheMainFrame) {
  struct Case {
    const char* what;
    const char* name;
    GVariant* params;
    const char* error;
  };
  // Each variant built here is consumed by exactly one read() in the loop below. The cases cover
  // messages of the wrong shape for their name, "s" in place of "ay", a missing document, a
  // withheld message without its size, and four bytes with no fd list at all.
  const Case cases[] = {
      {"another frame", pc::MESSAGE_JSON, json_params(false, "https://app.test/", "k", "{}"), NOT_FROM_MAIN_FRAME},
      {"another frame, bytes", pc::MESSAGE_BYTES, bytes_params(false, 0, -1), NOT_FROM_MAIN_FRAME},
      {"no parameters", pc::MESSAGE_JSON, nullptr, MALFORMED_MESSAGE},
      {"unknown name", "qv-other", json_params(true, "https://app.test/", "k", "{}"), MALFORMED_MESSAGE},
      {"the other shape", pc::MESSAGE_BYTES, json_params(true, "https://app.test/", "k", "{}"), MALFORMED_MESSAGE},
      {"texts as strings", pc::MESSAGE_JSON,
       g_variant_ref_sink(g_variant_new("(btsss)", TRUE, DOCUMENT, "https://app.test/", "k", "{}")), MALFORMED_MESSAGE},
      {"without the document", pc::MESSAGE_JSON,
       g_variant_ref_sink(g_variant_new("(b@ay@ay@ay)", TRUE, bytestring("https://app.test/"), bytestring("k"),
                                        bytestring("{}"))),
       MALFORMED_MESSAGE},
      {"withheld, from another frame", pc::MESSAGE_JSON_WITHHELD,
       g_variant_ref_sink(g_variant_new("(bt@ay@ayt)", FALSE, DOCUMENT, bytestring("https://app.test/"), bytestring("k"),
                                         guint64(9))),
       NOT_FROM_MAIN_FRAME},
      {"withheld, without its size", pc::MESSAGE_JSON_WITHHELD, json_params(true, "https://app.test/", "k", "{}"),
       MALFORMED_MESSAGE},
      {"bytes without a descriptor", pc::MESSAGE_BYTES, bytes_params(true, 4, 0), MALFORMED_MESSAGE},
  };
  for (const auto& c : cases) {
    auto r = read(c.name, c.params);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// The access policy decides from the sender and the key alone: a refused command's arguments are
// never copied and its descriptors never looked at, so a refusal wins over what would make the
// message malformed further on.
TEST(PageChannel, RefusesFromSenderAndKeyBeforeTheArguments) {
  // The policy records each (key, frame URL) pair it is asked about and admits only "open".
  std::vector<std::pair<std::string, std::string>> asked;
  RefuseCommand policy = [&](const std::string& key, const std::string& url) -> std::optional<std::string> {
    asked.emplace_back(key, url);
    if (key == "open") return std::nullopt;
    return "Command " + key + " not allowed by ACL";
  };
  const std::string big(1 << 20, 'x');
  auto refused = read(pc::MESSAGE_JSON, json_params(true, "https://www.app.test/", "app_version", big), nullptr, policy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command app_version not allowed by ACL");
  // Bytes whose descriptor is missing: refused by the policy, not as malformed.
  auto no_fd = read(pc::MESSAGE_BYTES, bytes_params(true, 4, 0, "upload"), nullptr, policy);
  ASSERT_FALSE(no_fd.ok());
  EXPECT_EQ(no_fd.error(), "Command upload not allowed by ACL");
  auto admitted = read(pc::MESSAGE_JSON, json_params(true, "https://app.test/", "open", "{\"a\":1}"), nullptr, policy);
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_EQ(admitted->args_text, "{\"a\":1}");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app_version", "https://www.app.test/"}, {"upload", "https://app.test/"}, {"open", "https://app.test/"}};
  // The policy is asked once per message, in order, with the frame URL from the message. For the
  // bytes message, that URL is the one that bytes_params fixes.
  EXPECT_EQ(asked, expected);
  // Another frame is refused before the policy is asked.
  asked.clear();
  // The main-frame check runs first: a message from another frame never reaches the policy.
  auto frame = read(pc::MESSAGE_JSON, json_params(false, "https://app.test/", "open", "{}"), nullptr, policy);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), NOT_FROM_MAIN_FRAME);
  EXPECT_TRUE(asked.empty());
}

// A memfd holding text, with the given seals.
int memfd_with(const std::string& text, int seals) {
  // MFD_ALLOW_SEALING is needed here, or the F_ADD_SEALS below would fail. A seals value of 0
  // leaves the memfd unsealed.
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Only a memfd with all the final seals, whose size equals the stated count, is accepted. list_of
// takes over each descriptor, so read() closes it with the list. The pipe's write end is closed at
// once, and its read end is offered.
TEST(PageChannel, TakesBytesOnlyFromMemoryThatCannotChange) {
  const std::string text = "raw\0bytes"s;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[1]);
  struct Case {
    const char* what;
    int fd;
    std::uint64_t count;
    std::int32_t index;
    bool ok;
  };
  // "still writable" lacks the write seal, and "may still shrink" lacks the shrink seal. Index 1
  // points past a list of one descriptor.
  const Case cases[] = {
      {"sealed", pc::sealed_memfd("test", text.data(), text.size()), text.size(), 0, true},
      {"not sealed", memfd_with(text, 0), text.size(), 0, false},
      {"still writable", memfd_with(text, F_SEAL_SHRINK | F_SEAL_GROW), text.size(), 0, false},
      {"may still shrink", memfd_with(text, F_SEAL_GROW | F_SEAL_WRITE), text.size(), 0, false},
      {"shorter than said", pc::sealed_memfd("test", text.data(), text.size()), text.size() + 1, 0, false},
      {"longer than said", pc::sealed_memfd("test", text.data(), text.size()), text.size() - 1, 0, false},
      {"index out of the list", pc::sealed_memfd("test", text.data(), text.size()), text.size(), 1, false},
      {"a pipe", pipe_fds[0], text.size(), 0, false},
  };
  for (const auto& c : cases) {
    auto r = read(pc::MESSAGE_BYTES, bytes_params(true, c.count, c.index), list_of(c.fd));
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error(), MALFORMED_MESSAGE) << c.what;
      continue;
    }
    EXPECT_TRUE(r->has_bytes);
    // Reads the byte_count bytes behind the descriptor. The text is 9 bytes, NUL included, and
    // must come back whole.
    auto bytes = read_sealed_bytes(r->bytes, r->byte_count);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
  }
  // No bytes need no descriptor.
  auto empty = read(pc::MESSAGE_BYTES, bytes_params(true, 0, -1));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->has_bytes);
  EXPECT_EQ(empty->byte_count, 0u);
}

TEST(PageChannel, SealedMemfdsAreFinal) {
  // 3 << 20 is 3145728 bytes, each set to 7. FileHandle closes the descriptor when the test ends.
  std::vector<std::uint8_t> data(3 << 20, 7);
  qv::FileHandle fd(pc::sealed_memfd(pc::REPLY_MEMFD_NAME, data.data(), data.size()));
  ASSERT_TRUE(fd.is_open());
  EXPECT_TRUE(pc::is_sealed_memfd(fd.fd(), data.size()));
  EXPECT_EQ(fcntl(fd.fd(), F_GET_SEALS) & pc::FINAL_SEALS, pc::FINAL_SEALS);
  // The seals hold against the process that made the memfd: resizing and writing both fail.
  EXPECT_NE(ftruncate(fd.fd(), 1), 0);
  EXPECT_NE(pwrite(fd.fd(), "x", 1, 0), 1);
  EXPECT_NE(fcntl(fd.fd(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);  // no seal can be taken off or added
}

// An empty executable path gives the build tree's folder. A bundle is used only for an executable
// directly in "<name>.app/Contents/MacOS/" with a non-empty name, spaces allowed. Its extensions
// are then in "Contents/Resources/web-extensions", and any other layout falls back to the build
// tree.
TEST(PageChannel, FindsTheExtensionInTheBundleOrTheBuildTree) {
  const std::string build_tree = page_channel_extension_folder("");
  EXPECT_TRUE(build_tree.ends_with("/web-extensions")) << build_tree;
  struct Case {
    const char* exe;
    const char* bundle_folder;  // nullptr: the build tree's
  };
  const Case cases[] = {
      {"/opt/Quorvane.app/Contents/MacOS/quorvane", "/opt/Quorvane.app/Contents/Resources/web-extensions"},
      {"/home/u/My App.app/Contents/MacOS/x", "/home/u/My App.app/Contents/Resources/web-extensions"},
      {"/opt/Quorvane/Contents/MacOS/quorvane", nullptr},
      {"/opt/Quorvane.app/Contents/bin/quorvane", nullptr},
      {"/opt/Quorvane.app/MacOS/quorvane", nullptr},
      {"/opt/.app/Contents/MacOS/quorvane", nullptr},
      {"/work/build/tests/e2e/e2e_shell_proof_host", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_channel_extension_folder(c.exe), c.bundle_folder ? c.bundle_folder : build_tree) << c.exe;
  }
}

}  // namespace
}  // namespace qv::platform
