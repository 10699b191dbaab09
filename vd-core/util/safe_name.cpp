#include "vd-core/util/safe_name.hpp"

namespace vd::util {

bool is_safe_relative_name(std::string_view text) {
    return !text.empty() && text.front() != '/' && text.find("..") == std::string_view::npos &&
           text.find('\\') == std::string_view::npos;
}

}  // namespace vd::util
