#include "app/picture_commands.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/drafts/pictures.hpp"
#include "vd-core/util/digest.hpp"

namespace vd::app {

Result<std::string, std::string> picture(std::string_view root, std::string_view path) {
    const auto file = drafts::resolve_in_root(std::filesystem::path(std::string(root)), path);
    const std::string jpeg = VD_TRY(drafts::preview_jpeg(file, PREVIEW_BOX, PREVIEW_QUALITY));
    return "data:image/jpeg;base64," + util::base64_encode(std::string_view(jpeg));
}

std::string relative_path(std::string_view root, std::string_view path) {
    return drafts::make_relative_path(std::filesystem::path(std::string(root)), std::string(path));
}

}  // namespace vd::app
