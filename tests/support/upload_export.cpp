#include "tests/support/upload_export.hpp"

#include "tests/support/zip_builder.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/json.hpp"

#include <cctype>
#include <fstream>
#include <utility>

namespace vd::test {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

struct Builder {
    std::string tag;
    std::uint64_t seed;
    UploadExport out;
    // Per part: path inside the part -> bytes.
    std::map<std::string, std::string> entries;

    std::string source() const { return "shop-" + tag; }

    Json store_row() const {
        return Json{{"store_key", "shop-" + tag}, {"store_name", "Shop " + tag}, {"description", "Our shop."}};
    }

    void add_file(const std::string& id, const std::string& path, std::string bytes) {
        out.files[id][path] = util::sha512_hex(bytes);
        entries[path] = std::move(bytes);
    }

    // "R1" becomes "R1-{tag}": the fake finds a review's or question's item by source id alone.
    std::string id_of(const std::string& name) const { return name + "-" + tag; }

    Json product(const std::string& id, std::size_t file_mib) {
        std::string lower = id;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string cover = "images/" + lower + ".png";
        const std::string file = "files/" + lower + ".pdf";
        add_file(id, cover, "\x89PNG\r\n\x1a\n cover of " + id + " " + tag);
        add_file(id, file, pseudo_random_bytes(file_mib * MIB + id.size() * 4099, seed * 131 + id[0] * 7 + id[1]));
        return Json{{"source_id", id},
                    {"name_values", Json::array({Json{{"name", "source"}, {"value", source()}}})},
                    {"title", "Product " + id + " " + tag},
                    {"description", "About " + id + "."},
                    {"price_cents", 300},
                    {"subject", "Math"},
                    {"cover_path", cover},
                    {"file_path", file}};
    }

    Json resource(const std::string& name, std::size_t file_mib) {
        out.resources.push_back(id_of(name));
        return product(id_of(name), file_mib);
    }

    Json bundle(const std::string& name, std::size_t file_mib, std::initializer_list<const char*> items) {
        out.bundles.push_back(id_of(name));
        Json row = product(id_of(name), file_mib);
        Json list = Json::array();
        for (const char* item : items) list.push_back(Json{{"source", source()}, {"source_id", id_of(item)}});
        row["bundle_items"] = std::move(list);
        return row;
    }

    Json review(const std::string& name) {
        const std::string id = id_of(name);
        ++out.reviews[id];
        return Json{{"source_id", id}, {"rating", 5}, {"body", "Lovely " + id + "."}};
    }

    Json question(const std::string& name) {
        const std::string id = id_of(name);
        ++out.questions[id];
        return Json{{"source_id", id}, {"question", "Is " + id + " printable?"}, {"response", "Yes"}};
    }

    Json document(Json resources, Json bundles, Json reviews, Json questions) const {
        return Json{{"format_version", 1},         {"stores", Json::array({store_row()})},
                    {"resources", std::move(resources)}, {"reviews", std::move(reviews)},
                    {"bundles", std::move(bundles)},     {"q-and-a", std::move(questions)}};
    }

    // The part's entries, its import.json first; the builder's list starts empty again.
    std::vector<std::pair<std::string, std::string>> take(const Json& document) {
        std::vector<std::pair<std::string, std::string>> all = {{"import.json", util::dump_pretty(document)}};
        for (auto& entry : entries) all.emplace_back(entry.first, std::move(entry.second));
        entries.clear();
        return all;
    }
};

std::string write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipBuilder zip;
    for (const auto& [name, bytes] : entries) zip.stored(name, bytes);
    return zip.write(path);
}

}  // namespace

UploadExport write_upload_export(const std::filesystem::path& folder, const std::string& tag, std::uint64_t seed,
                                 std::string& error) {
    Builder b{tag, seed, {}, {}};
    b.out.source = b.source();
    b.out.store_name = "Shop " + tag;
    b.out.part_keys = {"shop-part-01", "shop-part-02", "shop-part-03"};

    const Json first = b.document(Json::array({b.resource("R1", 1), b.resource("R2", 3)}), Json::array(),
                                  Json::array(), Json::array());
    auto first_entries = b.take(first);
    first_entries.emplace_back("notice-acceptance.json",
                               util::dump_pretty(Json{{"notice_sha256", std::string(64, 'a')},
                                                      {"tool_version", "ondrivo 2.1"},
                                                      {"accepted_at", "2026-05-01T10:00:00Z"}}));
    error = write_zip(folder / "shop-part-01.zip", first_entries);
    if (!error.empty()) return b.out;

    const Json r3 = b.resource("R3", 2);
    const Json second = b.document(Json::array({r3}), Json::array({b.bundle("B1", 1, {"R1", "R3"})}),
                                   Json::array({b.review("B1"), b.review("R3")}), Json::array({b.question("R3")}));
    error = write_zip(folder / "shop-part-02.zip", b.take(second));
    if (!error.empty()) return b.out;

    const Json r4 = b.resource("R4", 4);
    const Json third = b.document(Json::array({r4}), Json::array({b.bundle("B2", 2, {"R2", "R4"})}),
                                  Json::array({b.review("R4")}), Json::array({b.question("B2")}));
    const std::filesystem::path part = folder / "shop-part-03";
    for (const auto& [name, bytes] : b.take(third)) {
        std::error_code made;
        std::filesystem::create_directories((part / name).parent_path(), made);
        std::ofstream out(part / name, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        if (made || !out) {
            error = "cannot write " + (part / name).string();
            return b.out;
        }
    }
    error.clear();
    return b.out;
}

}  // namespace vd::test
