// File: app/picture_commands.hpp
// The two helpers of the products screen: `picture` makes a small JPEG preview of a picture
// on disk as a data URL; `relative_path` names a dialog's path relative to the draft's root.
// Neither touches shared state or writes anything; `picture` runs on a pool thread,
// `relative_path` on the main thread.
#pragma once

#include "vd-core/util/result.hpp"

#include <string>
#include <string_view>

namespace vd::app {

inline constexpr int PREVIEW_BOX = 320;
inline constexpr int PREVIEW_QUALITY = 80;

[[nodiscard]] Result<std::string, std::string> picture(std::string_view root, std::string_view path);

[[nodiscard]] std::string relative_path(std::string_view root, std::string_view path);

}  // namespace vd::app
