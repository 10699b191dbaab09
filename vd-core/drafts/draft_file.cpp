#include "vd-core/drafts/draft_file.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/atomic_file.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/error_text.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <system_error>

namespace vd::drafts {

std::filesystem::path folder_set_name(const std::filesystem::path& app_data,
                                      const std::filesystem::path& root) {
    const std::string text = util::repair_utf8(root.native());
    const std::string digest = util::sha256_hex(text).substr(0, 12);
    std::string slug;
    if (const auto name = last_name(root)) slug = slugify(util::repair_utf8(*name));
    if (slug.empty()) slug = "folder";
    return app_data / "folder-sets" / (slug + "-" + digest);
}

std::filesystem::path draft_set_folder(const std::filesystem::path& app_data,
                                       const FolderDraft& draft) {
    if (draft.origin && (draft.source == "etsy" || draft.source == "shopify")) {
        std::string slug = slugify(*draft.origin);
        if (slug.empty()) slug = "shop";
        return app_data / (draft.source + "-sets") / slug;
    }
    return folder_set_name(app_data, draft.root);
}

Result<void, std::string> save_folder_draft(const std::filesystem::path& set_folder,
                                            const FolderDraft& draft) {
    std::error_code error;
    std::filesystem::create_directories(set_folder, error);
    if (error) return fail(util::error_to_text(error));
    auto text = folder_draft_pretty_text(draft);
    if (!text) return fail(std::move(text).error());
    auto written = util::write_file_atomically(set_folder / DRAFT_FILE_NAME, *text);
    if (!written) {
        return fail("could not save your changes (" + util::error_to_text(written.error().code) +
                    ")");
    }
    return {};
}

std::optional<FolderDraft> load_folder_draft(const std::filesystem::path& set_folder) {
    const auto bytes = util::read_whole_file(set_folder / DRAFT_FILE_NAME);
    // No JSON text holds a raw NUL; the parser would take one as the end of the input.
    if (!bytes || bytes->find('\0') != std::string::npos) return std::nullopt;
    util::JsonParseOptions options;
    options.refuse_bom = true;
    options.refuse_duplicate_keys = true;
    const auto value = util::parse_json(*bytes, options);
    if (!value) return std::nullopt;
    auto draft = read_folder_draft(*value);
    if (!draft) return std::nullopt;
    return std::move(*draft);
}

}  // namespace vd::drafts
