#pragma once
// Internal: the JSON reader's value descriptions for the argument readers' error texts.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::platform {

// "invalid type: <described value>, expected <expected>"
std::string invalid_type_text(const nlohmann::ordered_json& found, std::string_view expected);
// "invalid value: <described value>, expected <expected>"
std::string invalid_value_text(const nlohmann::ordered_json& found, std::string_view expected);

}  // namespace qv::platform
