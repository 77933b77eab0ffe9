/*
 * Gives the core page script built into the binary, or an empty view otherwise.
 */
#include "platform/page_scripts.h"

#include "page_js.h"

namespace qv::platform {

std::string_view core_page_script() {
#ifdef QV_HAVE_CORE_JS
  return qv::embedded::page_js::core_js;
#else
  return {};
#endif
}

}  // namespace qv::platform
