#pragma once
// FOR TESTS ONLY: an admission function that lets every command through. The application
// installs the access policy instead; never link this into the product's set-up.
#include "platform/bridge.h"

namespace qv::platform::testing {

inline AdmissionFn admit_all() {
  return [](const std::string&, const std::string&, const std::string&) { return true; };
}

}  // namespace qv::platform::testing
