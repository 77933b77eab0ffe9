#pragma once
// The frame probe: how the window shell learns whether a navigation belongs to a frame inside
// the page. WebKitGTK's navigation decisions do not say which frame navigates; the web process
// holds the page's documents and can tell. Header-only: both ends include it.
//
// Window shell -> web process: FRAME_PROBE_MESSAGE (s) the navigation's target URL.
// Web process -> window shell, the reply: FRAME_PROBE_MESSAGE (b) true when a frame element
// (iframe or frame) in one of the page's documents names that address: its src resolves to
// it, or, for "about:srcdoc", it has a srcdoc attribute; and it does not show that address yet
// (a frame whose document can be read and is at the address is not the one navigating).
namespace qv::frame_probe {

inline constexpr const char* FRAME_PROBE_MESSAGE = "qv-frame-probe";
inline constexpr const char* FRAME_PROBE_QUERY_TYPE = "(s)";
inline constexpr const char* FRAME_PROBE_REPLY_TYPE = "(b)";

}  // namespace qv::frame_probe
