#include "tests/support/export_fixture.hpp"

#include "tests/support/zip_builder.hpp"

#include <fmt/format.h>

#include <fstream>

namespace vd::test {
namespace {

Json store_row() {
    return Json{{"store_key", "shop"}, {"store_name", "Shop"}, {"description", "Our shop."}};
}

Json product(const std::string& id, const std::string& cover) {
    return Json{{"source_id", id},
                {"name_values", Json::array({Json{{"name", "source"}, {"value", "shop"}}})},
                {"title", "Product " + id},
                {"description", "About " + id + "."},
                {"price_cents", 300},
                {"subject", "Math"},
                {"cover_path", cover}};
}

Json bundle(const std::string& id, const std::string& cover, std::initializer_list<const char*> items) {
    Json row = product(id, cover);
    Json list = Json::array();
    for (const char* item : items) list.push_back(Json{{"source", "shop"}, {"source_id", item}});
    row["bundle_items"] = std::move(list);
    return row;
}

Json review(const std::string& id) {
    return Json{{"source_id", id}, {"rating", 5}, {"body", "Lovely."}};
}

Json document(Json resources, Json bundles, Json reviews, Json questions) {
    return Json{{"format_version", 1},         {"stores", Json::array({store_row()})},
                {"resources", std::move(resources)}, {"reviews", std::move(reviews)},
                {"bundles", std::move(bundles)},     {"q-and-a", std::move(questions)}};
}

Json two_part_product(const std::string& id, const std::string& cover) {
    Json row = product(id, cover);
    row["title"] = "Ms K's " + id;
    return row;
}

Json two_part_store_row() {
    return Json{{"store_key", "ms-k-math"}, {"store_name", TWO_PART_STORE_NAME}, {"description", "Maths for every day."}};
}

}  // namespace

const std::string& export_fixture_picture() {
    static const std::string bytes = "\x89PNG\r\n\x1a\n fixture";
    return bytes;
}

Json export_fixture_notice() {
    return Json{{"notice_sha256", std::string(64, 'a')},
                {"tool_version", "ondrivo 2.1"},
                {"accepted_at", "2026-05-01T10:00:00Z"}};
}

Json export_fixture_document(int part) {
    switch (part) {
        case 1:
            return document(Json::array({product("R1", "images/c1.png"), product("R2", "images/c1.png")}),
                            Json::array(), Json::array(), Json::array());
        case 2:
            return document(Json::array({product("R3", "images/c1.png")}),
                            Json::array({bundle("B1", "images/b1.png", {"R1", "R3", "R9"})}),
                            Json::array({review("B1")}),
                            Json::array({Json{{"source_id", "B1"}, {"question", "Key?"}, {"response", "Yes"}}}));
        default: {
            Json r4 = product("R4", "images/c4.png");
            r4["subject"] = "Unknown";
            r4["subjects"] = Json::array({"Music"});
            return document(Json::array({r4}), Json::array({bundle("B2", "images/c4.png", {"R4", "R8"})}),
                            Json::array({review("B2")}), Json::array());
        }
    }
}

std::string write_export_fixture(const std::filesystem::path& folder) {
    ZipBuilder first;
    first.stored("import.json", util::dump_pretty(export_fixture_document(1)))
        .stored("notice-acceptance.json", util::dump_pretty(export_fixture_notice()))
        .directory("images/")
        .stored("images/c1.png", export_fixture_picture())
        .stored("readme.txt", "Read me.");
    if (auto error = first.write(folder / "shop-part-01.zip"); !error.empty()) return error;

    ZipBuilder second;
    second.deflated("import.json", util::dump_pretty(export_fixture_document(2)))
        .stored("images/c1.png", export_fixture_picture())
        .stored("images/b1.png", export_fixture_picture());
    if (auto error = second.write(folder / "shop-part-02.zip"); !error.empty()) return error;

    const std::filesystem::path third = folder / "shop-part-03";
    std::error_code error;
    std::filesystem::create_directories(third / "images", error);
    if (error) return error.message();
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"import.json", util::dump_pretty(export_fixture_document(3))},
          {"images/c4.png", export_fixture_picture()}}) {
        std::ofstream out(third / name, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        if (!out) return "cannot write " + (third / name).string();
    }
    return {};
}

const std::string& two_part_export_file(std::string_view path) {
    // Like sizes, so that every finished file moves an upload's percent by about as much.
    static const std::string pdf = "%PDF-1.4\n" + pseudo_random_bytes(60'000, 1);
    static const std::string c1 = "\x89PNG\r\n\x1a\n" + pseudo_random_bytes(60'000, 2);
    static const std::string c2 = "\x89PNG\r\n\x1a\n" + pseudo_random_bytes(61'000, 3);
    static const std::string none;
    if (path == "files/r1.pdf") return pdf;
    if (path == "images/c1.png") return c1;
    if (path == "images/c2.png") return c2;
    return none;
}

Json two_part_export_document(int part) {
    Json doc = document(Json::array(), Json::array(), Json::array(), Json::array());
    doc["stores"] = Json::array({two_part_store_row()});
    if (part == 1) {
        Json r1 = two_part_product("R1", "images/c1.png");
        r1["file_path"] = "files/r1.pdf";
        doc["resources"] = Json::array({r1, two_part_product("R2", "images/c2.png")});
        doc["reviews"] = Json::array({review("R1")});
        return doc;
    }
    Json r3 = two_part_product("R3", "images/c1.png");
    r3["subject"] = "Unknown";
    // R9 is in no part: the check tells the seller in a note.
    Json b1 = bundle("B1", "images/c1.png", {"R1", "R3", "R9"});
    b1["title"] = "Ms K's B1";
    doc["resources"] = Json::array({r3});
    doc["bundles"] = Json::array({b1});
    doc["reviews"] = Json::array({Json{{"source_id", "B1"}, {"rating", 4}, {"body", "A good set."}}});
    doc["q-and-a"] = Json::array({Json{{"source_id", "R3"}, {"question", "Is there a key?"}, {"response", "Yes."}}});
    return doc;
}

std::string write_two_part_export(const std::filesystem::path& folder) {
    ZipBuilder first;
    first.deflated("import.json", util::dump_pretty(two_part_export_document(1)))
        .stored("notice-acceptance.json", util::dump_pretty(export_fixture_notice()))
        .stored("files/r1.pdf", two_part_export_file("files/r1.pdf"))
        .stored("images/c1.png", two_part_export_file("images/c1.png"))
        .stored("images/c2.png", two_part_export_file("images/c2.png"));
    if (auto error = first.write(folder / "shop-part-01.zip"); !error.empty()) return error;

    ZipBuilder second;
    second.deflated("import.json", util::dump_pretty(two_part_export_document(2)))
        .stored("images/c1.png", two_part_export_file("images/c1.png"));
    return second.write(folder / "shop-part-02.zip");
}

void ThreePartExportTest::SetUp() {
    ASSERT_EQ(write_export_fixture(m_dir), "");
}

checks::CheckedFolder ThreePartExportTest::open_checked() const {
    auto opened = checks::open_export_folder(m_dir);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : checks::CheckedFolder{};
}

}  // namespace vd::test
