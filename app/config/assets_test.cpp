#include "app/config/assets.hpp"

#include "app/config/context.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vd::app::config {

// Built by vd-embed-assets from tests/fixtures/assets.
AssetTable fixture_assets();

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> fixture_files() {
    const fs::path root = fs::path(VD_FIXTURES_DIR) / "assets";
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out["/" + fs::relative(entry.path(), root).generic_string()] = bytes.str();
        }
    }
    return out;
}

std::string hash_of(std::string_view content) {
    return "'sha256-" + util::base64_encode(util::sha256_bytes(content)) + "'";
}

TEST(Assets, EveryFileIsFoundAndRoundTrips) {
    const AssetTable table = fixture_assets();
    const auto files = fixture_files();
    ASSERT_EQ(table.iterate().size(), files.size());
    for (const auto& [path, content] : files) {
        const auto got = table.get(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(*got, content) << path;
    }
    for (const auto& [path, stored] : table.iterate()) {
        EXPECT_TRUE(files.contains(std::string(path))) << path;
        EXPECT_EQ(brotli_decompress(stored), files.at(std::string(path)));
    }
}

TEST(Assets, APathOneByteOffOrInAnotherCaseIsNotFound) {
    const AssetTable table = fixture_assets();
    for (const auto& [path, stored] : table.iterate()) {
        for (std::size_t i = 0; i < path.size(); ++i) {
            std::string off(path);
            off[i] = static_cast<char>(off[i] ^ 0x01);
            EXPECT_EQ(table.files.find(off), nullptr) << off;
        }
        std::string upper(path);
        for (auto& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_FALSE(table.get(upper).has_value()) << upper;
        EXPECT_FALSE(table.get(std::string(path) + "/").has_value());
        EXPECT_FALSE(table.get(path.substr(1)).has_value());
    }
    EXPECT_FALSE(table.get("").has_value());
    EXPECT_FALSE(AssetTable{}.get("/index.html").has_value());
}

TEST(Assets, DamagedOrTruncatedStreamsGiveNothing) {
    const AssetTable table = fixture_assets();
    const auto* entry = table.files.find("/assets/blob.bin");
    ASSERT_NE(entry, nullptr);
    const std::string stored(entry->second);
    ASSERT_GT(stored.size(), 4096u);  // fed in more than one piece
    EXPECT_TRUE(brotli_decompress(stored).has_value());
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, stored.size() - 1}) {
        EXPECT_FALSE(brotli_decompress(stored.substr(0, cut)).has_value()) << cut;
    }
    EXPECT_FALSE(brotli_decompress(stored + "x").has_value());
    EXPECT_FALSE(brotli_decompress(std::string(64, '\xff')).has_value());

    // The same table with one stream damaged: that path gives nothing, the others still work.
    std::vector<std::pair<std::string_view, std::string_view>> entries(table.files.entries.begin(),
                                                                       table.files.entries.end());
    const std::string damaged = stored.substr(0, stored.size() / 2);
    for (auto& e : entries) {
        if (e.first == "/assets/blob.bin") {
            e.second = damaged;
        }
    }
    AssetTable broken = table;
    broken.files.entries = entries;
    EXPECT_FALSE(broken.get("/assets/blob.bin").has_value());
    EXPECT_TRUE(broken.get("/index.html").has_value());
}

TEST(Assets, ScriptHashesForThePolicy) {
    const AssetTable table = fixture_assets();
    const auto files = fixture_files();
    ASSERT_EQ(table.global_script_hashes.size(), 1u);
    EXPECT_EQ(table.global_script_hashes[0].text, hash_of(files.at("/assets/app.js")));
    EXPECT_EQ(table.global_script_hashes[0].text.size(), 53u);

    const auto page = table.script_hashes("/index.html");
    ASSERT_EQ(page.size(), 2u);  // the bundle, then the page's one inline script
    EXPECT_EQ(page[1].text, hash_of("window.inline = 1;"));
    for (const char* other : {"/assets/nested/index.html", "/nope.html", ""}) {
        const auto hashes = table.script_hashes(other);
        ASSERT_EQ(hashes.size(), 1u) << other;
        EXPECT_EQ(hashes[0].text, table.global_script_hashes[0].text);
    }
}

TEST(Assets, ServingFallsBackToThePage) {
    const AssetTable table = fixture_assets();
    const auto files = fixture_files();
    const std::string page_header = std::string(CONTENT_SECURITY_POLICY) + "; script-src 'self' " +
                                    hash_of(files.at("/assets/app.js")) + " " + hash_of("window.inline = 1;");
    const std::string nested_header =
        std::string(CONTENT_SECURITY_POLICY) + "; script-src 'self' " + hash_of(files.at("/assets/app.js"));
    const struct {
        std::string request;
        const char* key;
        const char* mime;
        bool html;
    } cases[] = {
        {"", "/index.html", "text/html", true},
        {"/", "/index.html", "text/html", true},
        {"/index", "/index.html", "text/html", true},
        {"index.html", "/index.html", "text/html", true},
        {"/INDEX.HTML", "/index.html", "text/html", true},
        {"/nope", "/index.html", "text/html", true},
        {"/assets/nested", "/assets/nested/index.html", "text/html", true},
        {"/assets/nested/", "/index.html", "text/html", true},
        {"/assets/app.js", "/assets/app.js", "text/javascript", false},
        {"/assets/style.css", "/assets/style.css", "text/css", false},
        {"/assets/blob.bin", "/assets/blob.bin", "application/octet-stream", false},
        {"//assets/app.js", "/assets/app.js", "text/javascript", false},
        {"/" + std::string(1 << 20, 'a'), "/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        const auto served = serve_asset(table, c.request, CONTENT_SECURITY_POLICY);
        ASSERT_TRUE(served.has_value()) << c.request.substr(0, 40);
        EXPECT_EQ(served->key, c.key) << c.request.substr(0, 40);
        EXPECT_EQ(served->mime_type, c.mime);
        EXPECT_EQ(served->bytes, files.at(c.key));
        if (c.html) {
            ASSERT_TRUE(served->policy.has_value());
            EXPECT_EQ(*served->policy, std::string(c.key) == "/index.html" ? page_header : nested_header);
        } else {
            EXPECT_FALSE(served->policy.has_value());
        }
    }
    EXPECT_FALSE(serve_asset(AssetTable{}, "", CONTENT_SECURITY_POLICY).has_value());
}

TEST(Assets, MimeTypesByExtension) {
    EXPECT_EQ(mime_type_of("/a/font.WOFF2"), "font/woff2");
    EXPECT_EQ(mime_type_of("/a/font.woff"), "font/woff");
    EXPECT_EQ(mime_type_of("/a/x.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type_of("/a/x.mjs"), "text/javascript");
    EXPECT_EQ(mime_type_of("/a/x"), "application/octet-stream");
}

}  // namespace
}  // namespace vd::app::config
