// File: util/result.hpp
// Failures as values. `vd::Result<T, E>` is `tl::expected`; only what `std::expected`
// also offers is used, so a later switch is one line. `VD_TRY` propagates an error.
#pragma once

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

namespace vd {

template <typename T, typename E>
using Result = tl::expected<T, E>;

template <typename E>
using Unexpected = tl::unexpected<E>;

template <typename E>
[[nodiscard]] inline Unexpected<std::decay_t<E>> fail(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

namespace detail {
// The value of a successful result, or nothing for Result<void, E>.
template <typename R>
decltype(auto) take_value(R&& result) {
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
        return;
    } else {
        return std::move(result).value();
    }
}
}  // namespace detail

}  // namespace vd

// Evaluates `expr` (a Result); on error returns that error from the enclosing function,
// otherwise yields the value (for Result<void, E>, yields nothing).
#define VD_TRY(expr)                                                \
    ({                                                              \
        auto&& vd_try_result_ = (expr);                             \
        if (!vd_try_result_) {                                      \
            return ::vd::fail(std::move(vd_try_result_).error());   \
        }                                                           \
        ::vd::detail::take_value(std::move(vd_try_result_));        \
    })
