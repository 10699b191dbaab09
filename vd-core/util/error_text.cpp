#include "vd-core/util/error_text.hpp"

#include <cstring>

namespace vd::util {

namespace {

// strerror_r (GNU form) keeps the text per call, where strerror may share one buffer.
std::string system_description(int number) {
    char buffer[256];
    const char* text = ::strerror_r(number, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace

std::string error_to_text(const std::error_code& error) {
    if (error.category() == std::system_category() ||
        error.category() == std::generic_category()) {
        return system_description(error.value()) + " (os error " +
               std::to_string(error.value()) + ")";
    }
    return error.message();
}

}  // namespace vd::util
