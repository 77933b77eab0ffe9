// The store reader: any bytes read without a crash, and what the writer makes of an accepted
// store reads back as the same store.
#include <deque>

#include "folder_watch/store.h"
#include "fuzz.h"

std::vector<std::string> qv::fuzz::seeds() {
  using qv::folder_watch::Watch;
  const std::vector<Watch> watches = {
      {"w1700000000000", "/home/u/Pictures", "org", "Team space", "f1", "Folder", 1700000000000},
      {"w1", "/tmp/a b/\xC3\xA9", "", "", std::nullopt, std::nullopt, 0},
  };
  return {
      qv::folder_watch::store_text(watches, {"a:1:2", "b:3:4", "a:1:2"}),
      qv::folder_watch::store_text({}, {}),
      R"({"watches":[["w1","/p","o","w",null,null,5]],"done":[]})",
      R"({"done":["x"],"watches":[],"unknown":{"deep":[1,2,3]}})",
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"w","since":-1}],"done":[]})",
      R"([[],[]])",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = qv::folder_watch::parse_store(text);
  if (!stored) return 0;
  const std::deque<std::string> done(stored->done.begin(), stored->done.end());
  const std::string written = qv::folder_watch::store_text(stored->watches, done);
  const auto again = qv::folder_watch::parse_store(written);
  if (!again || !(*again == *stored))
    qv::fuzz::fail("the written store reads back differently",
                   qv::fuzz::quoted(text) + " -> " + qv::fuzz::quoted(written));
  return 0;
}
