// The second-launch message: any bytes that a connection to the single-instance socket carries
// decode without a crash into the working folder and argument list that a reference written
// here from the message's layout gives: the text before the first pair of zero bytes is the
// folder; the rest, split at every zero byte, is the argument list, which is empty when nothing
// follows the pair; without a pair the whole text is the folder. A message with arguments
// encodes back to the same bytes, and every decoded message whose folder holds no zero byte (as
// every folder a launch can have) survives an encode and a decode.
#include "fuzz.h"
#include "platform/facilities/single_instance.h"

namespace {

using qv::platform::SecondLaunchMessage;

SecondLaunchMessage reference_decode(std::string_view bytes) {
  SecondLaunchMessage out;
  std::size_t pair = std::string_view::npos;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == '\0' && bytes[i + 1] == '\0') {
      pair = i;
      break;
    }
  }
  if (pair == std::string_view::npos) {
    out.cwd = std::string(bytes);
    return out;
  }
  out.cwd = std::string(bytes.substr(0, pair));
  const std::string_view rest = bytes.substr(pair + 2);
  if (rest.empty()) return out;
  std::string arg;
  for (const char c : rest) {
    if (c == '\0') {
      out.args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  out.args.push_back(arg);
  return out;
}

std::string describe(const SecondLaunchMessage& m) {
  std::string out = "folder " + qv::fuzz::quoted(m.cwd) + ", " + std::to_string(m.args.size()) + " arguments";
  for (const auto& a : m.args) out += " " + qv::fuzz::quoted(a);
  return out;
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  using namespace std::string_literals;
  return {
      "/home/u\0\0/opt/quorvane/quorvane-desktop\0--autostart"s,
      "/home/u\0\0/usr/bin/quorvane-desktop"s,
      "\0\0/usr/bin/quorvane-desktop\0quorvane://workspace/abc?x=1"s,
      "/home/u\0\0"s,
      "\0\0"s,
      ""s,
      "/only"s,
      "/a\0b\0\0c"s,
      "/a\0\0\0b\0\0c\0"s,
      "/a\0\0\0\0\0"s,
      "\xC3\xA9\0\0\xFF\xFE\0\0\0"s,
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SecondLaunchMessage got = qv::platform::decode_second_launch(bytes);
  const SecondLaunchMessage want = reference_decode(bytes);
  if (!(got == want))
    qv::fuzz::fail("the message decodes to another folder or argument list",
                   qv::fuzz::quoted(bytes) + "\ndecoded:  " + describe(got) + "\nexpected: " + describe(want));

  const std::string encoded = qv::platform::encode_second_launch(got);
  if (!got.args.empty() && encoded != bytes)
    qv::fuzz::fail("a message with arguments encodes to other bytes",
                   qv::fuzz::quoted(bytes) + " -> " + qv::fuzz::quoted(encoded));
  const SecondLaunchMessage again = qv::platform::decode_second_launch(encoded);
  if (got.cwd.find('\0') == std::string::npos && !(again == got))
    qv::fuzz::fail("a decoded message does not survive an encode and a decode",
                   qv::fuzz::quoted(bytes) + ": " + describe(got) + " -> " + describe(again));
  return 0;
}
