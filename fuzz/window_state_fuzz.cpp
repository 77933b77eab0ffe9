// The two readers of the window-state file. Any bytes are read without a crash by
// read_window_state_file_text, the facility's reader, into the entries that a reference
// written here from the file's layout gives (every member of a top-level object that is itself
// an object; each of its ten keys read when it has the right kind of value, numbers clamped to
// the field's range and cut to whole numbers, everything else left at its default), and
// what the facility writes of them reads back the same. The same bytes, as the file in the
// data folder, make check_saved_window_state answer what the shell's rule says: restore unless
// the "main" entry has the four numbers "width", "height", "x" and "y" and either the size at
// the window's scale factor is below 900 x 600 or the monitors are known and none holds (x, y).
//
// The bytes: a settings byte, then the file's text. Settings bits 0-1: the window's scale
// factor 1, 2 or 1.25, or a failing scale query; bits 2-3: the monitor query fails, answers
// none, one monitor or two (one left of and above the main one); bit 4: there is no file.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "main_window_app.h"
#include "platform/facilities/window_state.h"

namespace {

namespace desktop = qv::desktop;
namespace platform = qv::platform;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* IDENTIFIER = "com.example.fuzz.windowstate";

struct Setup {
  std::optional<double> scale;                           // none: the query fails
  std::optional<std::vector<platform::Monitor>> monitors;  // none: the query fails
  std::optional<std::string> file;                       // none: no file
};

platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  platform::Monitor m;
  m.x = x, m.y = y, m.width = w, m.height = h;
  return m;
}

// The window-state file of the application that check_saved_window_state reads: in a data
// folder of this run's own, removed at the end.
const fs::path& state_file() {
  static const fs::path file = [] {
    static char folder[] = "/tmp/qv-fuzz-window-state-XXXXXX";
    if (!::mkdtemp(folder)) qv::fuzz::fail("no temporary folder");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
    ::setenv("XDG_DATA_HOME", folder, 1);
    fs::create_directories(fs::path(folder) / IDENTIFIER);
    return fs::path(folder) / IDENTIFIER / platform::WINDOW_STATE_FILE;
  }();
  return file;
}

// check_saved_window_state's answer for the main window with the setup's file, scale factor
// and monitors.
bool check(const Setup& setup) {
  const fs::path& file = state_file();
  bool answer = false;
  qv::fuzz::MainWindowApp::get(IDENTIFIER).run([&](const qv::fuzz::MainWindowApp::Parts& parts) {
    if (setup.file) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << *setup.file;
    } else {
      fs::remove(file);
    }
    parts.backend.window(desktop::MAIN_WINDOW_LABEL).info.scale_factor = setup.scale.value_or(1.0);
    parts.backend.fail_window_info(desktop::MAIN_WINDOW_LABEL, !setup.scale.has_value());
    parts.backend.set_monitors(setup.monitors.value_or(std::vector<platform::Monitor>{}));
    parts.backend.fail_monitors(setup.monitors ? std::nullopt : std::optional<std::string>("no display"));
    answer = desktop::check_saved_window_state(parts.app, parts.window);
  });
  return answer;
}

// A number member as a whole number of the field's range: the value cut toward zero, then held
// to [lo, hi]; a member that is missing or no number leaves `out` as it was.
void reference_number(const json& entry, const char* key, long double lo, long double hi, auto& out) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return;
  long double v;
  if (it->is_number_unsigned()) {
    v = static_cast<long double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<long double>(it->get<std::int64_t>());
  } else {
    v = std::trunc(static_cast<long double>(it->get<double>()));
  }
  v = v < lo ? lo : v > hi ? hi : v;
  out = static_cast<std::remove_reference_t<decltype(out)>>(v);
}

void reference_flag(const json& entry, const char* key, bool& out) {
  const auto it = entry.find(key);
  if (it != entry.end() && it->is_boolean()) out = it->get<bool>();
}

platform::SavedWindowStates reference_states(const json& root) {
  platform::SavedWindowStates out;
  if (!root.is_object()) return out;
  for (const auto& [label, e] : root.items()) {
    if (!e.is_object()) continue;
    platform::SavedWindowState s;  // defaults: zeros, not maximized, not visible, decorated
    s.decorated = true;
    constexpr long double u32 = 4294967295.0L, i32_lo = -2147483648.0L, i32_hi = 2147483647.0L;
    reference_number(e, "width", 0, u32, s.width);
    reference_number(e, "height", 0, u32, s.height);
    reference_number(e, "x", i32_lo, i32_hi, s.x);
    reference_number(e, "y", i32_lo, i32_hi, s.y);
    reference_number(e, "prev_x", i32_lo, i32_hi, s.prev_x);
    reference_number(e, "prev_y", i32_lo, i32_hi, s.prev_y);
    reference_flag(e, "maximized", s.maximized);
    reference_flag(e, "visible", s.visible);
    reference_flag(e, "decorated", s.decorated);
    reference_flag(e, "fullscreen", s.fullscreen);
    out.emplace(label, s);
  }
  return out;
}

// Whether the shell restores the saved geometry, by its rule.
bool reference_check(const Setup& setup) {
  if (!setup.file) return true;
  // A zero byte has no place in JSON (nlohmann's parser would end the text there).
  if (setup.file->find('\0') != std::string::npos) return true;
  const json root = json::parse(*setup.file, nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("main")) return true;
  const json& main = root["main"];
  if (!main.is_object()) return true;
  double v[4];
  const char* keys[] = {"width", "height", "x", "y"};
  for (int i = 0; i < 4; ++i) {
    if (!main.contains(keys[i]) || !main[keys[i]].is_number()) return true;
    v[i] = main[keys[i]].get<double>();
  }
  const double s = setup.scale.value_or(1.0);
  if (v[0] / s < 900.0 || v[1] / s < 600.0) return false;
  if (!setup.monitors || setup.monitors->empty()) return true;
  for (const auto& m : *setup.monitors) {
    const double left = m.x, top = m.y, right = left + m.width, bottom = top + m.height;
    if (v[2] >= left && v[3] >= top && v[2] < right && v[3] < bottom) return true;
  }
  return false;
}

std::string describe(const platform::SavedWindowStates& states) {
  std::string out;
  for (const auto& [label, s] : states)
    out += "\n  " + qv::fuzz::quoted(label) + ": " + std::to_string(s.width) + "x" + std::to_string(s.height) +
           " at " + std::to_string(s.x) + "," + std::to_string(s.y) + " prev " + std::to_string(s.prev_x) + "," +
           std::to_string(s.prev_y) + " flags " + std::to_string(s.maximized) + std::to_string(s.visible) +
           std::to_string(s.decorated) + std::to_string(s.fullscreen);
  return out.empty() ? "\n  (none)" : out;
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  const std::string entry =
      R"({"width": 2880, "height": 1800, "x": 100, "y": 50, "prev_x": 0, "prev_y": 0, "maximized": false, )"
      R"("visible": true, "decorated": true, "fullscreen": false})";
  const std::vector<std::string> files = {
      "{\n  \"main\": " + entry + "\n}",
      R"({"main": {"width": 1799, "height": 1400, "x": 0, "y": 0}})",
      R"({"main": {"width": 1800, "height": 1199, "x": -2000, "y": -10}})",
      R"({"main": {"width": 2880.0, "height": 1800.5, "x": 3839.99, "y": 2159.5}})",
      // On the right edge of the main display, and on the bottom edge of the one beside it:
      // on neither.
      R"({"main": {"width": 2880, "height": 1800, "x": 1920, "y": 10}})",
      R"({"main": {"width": 2880, "height": 1800, "x": -100, "y": 1040}})",
      R"({"main": {"width": "2880", "height": 1800, "x": 0, "y": 0}})",
      R"({"main": {"width": 5e9, "height": -1, "x": 1e300, "y": -3000000000, "prev_x": 2.7, "prev_y": -2.7}})",
      R"({"main": {"width": 18446744073709551615, "height": -9223372036854775808, "x": 2147483648, "y": -2147483649}})",
      R"({"main": {"maximized": 1, "visible": "yes", "decorated": false, "fullscreen": true}})",
      R"({"main": 5, "other": {"width": 10}, "": {}, "main2": []})",
      R"({"main": {"width": 1, "width": 3000, "height": 2000, "x": 0, "y": 0}})",
      R"([{"main": {}}])",
      "",
      "{\"main\": {\"width\": 28",
      "\xEF\xBB\xBF{\"main\": {\"width\": 2880, \"height\": 1800, \"x\": 0, \"y\": 0}}",
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files.size(); ++i)
    for (const int settings : {0x09, 0x0D, 0x00, 0x06, 0x0C, 0x13})
      if ((settings + i) % 2 == 0 || settings == 0x0D) out.push_back(std::string(1, static_cast<char>(settings)) + files[i]);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t settings = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto states = platform::read_window_state_file_text(text);
  const auto want = reference_states(json::parse(text, nullptr, false));
  if (states != want)
    qv::fuzz::fail("the facility reads other entries",
                   qv::fuzz::quoted(text) + "\nread:" + describe(states) + "\nexpected:" + describe(want));
  const std::string written = platform::window_state_file_text(states);
  if (platform::read_window_state_file_text(written) != states)
    qv::fuzz::fail("the written file reads back differently", qv::fuzz::quoted(text) + " -> " + qv::fuzz::quoted(written));

  Setup setup;
  const double scales[] = {1.0, 2.0, 1.25};
  if ((settings & 3) != 3) setup.scale = scales[settings & 3];
  switch ((settings >> 2) & 3) {
    case 0: break;
    case 1: setup.monitors.emplace(); break;
    case 2: setup.monitors = std::vector{monitor(0, 0, 3840, 2160)}; break;
    default: setup.monitors = std::vector{monitor(0, 0, 1920, 1080), monitor(-2560, -400, 2560, 1440)}; break;
  }
  if (!(settings & 16)) setup.file = std::string(text);
  const bool answer = check(setup);
  if (answer != reference_check(setup))
    qv::fuzz::fail(answer ? "the saved geometry is restored against the rule" : "the saved geometry is refused against the rule",
                   qv::fuzz::quoted(text) + " with settings " + std::to_string(settings));
  return 0;
}
