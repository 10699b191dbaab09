// File: app/link_opener.hpp
// Opening a web address in the seller's default browser, as the connect commands need it:
// `open` returns once the browser was asked (success) or could not be (its error text),
// never waiting for the browser to load the page.
//
// Threads: `open` is called from pool threads; an opener that must act on the main thread
// posts there and waits for that step only.
#pragma once

#include "vd-core/util/result.hpp"

#include <string>
#include <string_view>

namespace vd::app {

class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    [[nodiscard]] virtual Result<void, std::string> open(std::string_view url) = 0;
};

}  // namespace vd::app
