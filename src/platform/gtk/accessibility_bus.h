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
//   run goes without the accessibility bus instead of waiting for it;
// - an error (no accessibility bus on this desktop), no session bus in the environment, or an
//   address already set there by the user: nothing changes.
#include <chrono>
#include <string>

namespace qv::platform {

inline constexpr std::chrono::milliseconds ACCESSIBILITY_BUS_BOUND{3000};
inline constexpr const char* UNREACHABLE_BUS = "unix:path=/dev/null";

enum class AccessibilityBusLookup { Found, Unanswered, Failed, Skipped };

// Changes the process's environment: call it before any thread starts. `bound` covers the
// connection to the session bus and the question together.
AccessibilityBusLookup settle_accessibility_bus(std::chrono::milliseconds bound = ACCESSIBILITY_BUS_BOUND);

}  // namespace qv::platform
