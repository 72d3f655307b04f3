// Helpers the model search files share. Not for use outside vellox/console/model_search.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellox::console::model_search::detail {

// The number of Unicode code points of well-formed UTF-8 text.
std::size_t code_points(std::string_view text);

}  // namespace vellox::console::model_search::detail
