#pragma once
// The accessibility bus's address, looked up once at start-up within a bound.
//
// The web engine asks the session bus for the accessibility bus's address on the UI thread,
// with no bound of its own, when it starts its first web process; where the accessibility bus
// launcher is slow to start or never answers, the window then stays frozen on its first page
// for as long. This lookup asks the same question before anything else runs and hands the
// answer on through the environment, which the toolkit, the web engine and its processes read:
// - an address: AT_SPI_BUS_ADDRESS and WEBKIT_A11Y_BUS_ADDRESS name it, so nobody asks again;
// - no answer within the bound: AT_SPI_BUS_ADDRESS names UNREACHABLE_BUS, to which a connection
//   fails at once, and WEBKIT_A11Y_BUS_ADDRESS is set empty (web processes try no bus), so this
//   run goes without the accessibility bus instead of waiting for it; one line on standard
//   error (ACCESSIBILITY_BUS_UNANSWERED) says so;
// - an error (no accessibility bus on this desktop), no session bus in the environment, or an
//   address already set there by the user: nothing changes.
//
// The bound is long enough for a session that has just started on a loaded machine, where the
// launcher is started by this very question: it answered within 0.1 to 5.7 s (median 1.5 s)
// at load averages of 25 to 60 on eight cores, up to eight sessions starting at once
// (bench/desktop/run_accessibility_bus_bench.py). The wait ends as soon as the answer comes;
// only a launcher that never answers costs the whole bound.
#include <chrono>
#include <string>

namespace qv::platform {

inline constexpr std::chrono::milliseconds ACCESSIBILITY_BUS_BOUND{15000};
inline constexpr const char* UNREACHABLE_BUS = "unix:path=/dev/null";
// {} = the bound in seconds.
inline constexpr const char* ACCESSIBILITY_BUS_UNANSWERED =
    "[accessibility] the accessibility bus did not answer within {} s: this run goes without it, "
    "so screen readers and other assistive tools cannot reach the window until the application is "
    "started again";

enum class AccessibilityBusLookup { Found, Unanswered, Failed, Skipped };

// Changes the process's environment: call it before any thread starts. `bound` covers the
// connection to the session bus and the question together. The toolkit's accessibility bridge
// reads the address when the toolkit starts, and the web engine when it starts the web process
// that paints the first page, so the answer is needed before either: this is the first thing
// the application does.
AccessibilityBusLookup settle_accessibility_bus(std::chrono::milliseconds bound = ACCESSIBILITY_BUS_BOUND);

}  // namespace qv::platform
