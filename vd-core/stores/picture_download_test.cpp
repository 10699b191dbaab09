#include "vd-core/stores/picture_download.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_picture_host.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tls_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vd::stores {
namespace {

using test::FakePictureHost;
using test::PictureRoute;

constexpr std::uint64_t LIMIT = 26'214'400;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PictureDownload : public ::testing::Test {
protected:
    test::ScopedEnv env;
    FakePictureHost host;
    test::TempFolder temp{"vd-pictures"};
    std::filesystem::path folder = temp.path() / "cache" / "pictures";

    Result<std::filesystem::path, std::string> download(const std::string& path) {
        return download_picture(host.base_url() + path, folder, shopify_picture_url_pattern());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST(PictureNames, ExtensionAndShape) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://cdn.shopify.com/a/Photo.JPEG?x=a.png#b", "jpeg"},
        {"https://cdn.shopify.com/a/photo.tiff", "jpg"},
        {"https://cdn.shopify.com/a/photo", "jpg"},
        {"https://cdn.shopify.com/a/.hidden", "jpg"},
        {"https://cdn.shopify.com/a/..", "jpg"},
        {"https://cdn.shopify.com/a.png/photo", "jpg"},
        {"https://cdn.shopify.com/a/b.webp#frag.gif", "webp"},
        {"https://cdn.shopify.com/a/b.GIF", "gif"},
        {"https://cdn.shopify.com/a/b.png?", "png"},
    };
    const auto shape = util::Regex::compile("[0-9a-f]{24}\\.(png|jpg|jpeg|gif|webp)").value();
    for (const auto& [url, extension] : cases) {
        const std::string name = picture_file_name(url);
        EXPECT_TRUE(shape.matches(name)) << name;
        EXPECT_EQ(name.substr(25), extension) << url;
    }
    EXPECT_NE(picture_file_name("https://cdn.shopify.com/a.png?a"), picture_file_name("https://cdn.shopify.com/a.png?b"));
}

TEST(PictureNames, AllowLists) {
    const std::vector<std::pair<std::string, bool>> shopify = {
        {"https://cdn.shopify.com/s/a.jpg", true},
        {"https://my-store.myshopify.com/a.jpg", true},
        {"https://cdn.shopifycdn.net/a.jpg", true},
        {"http://cdn.shopify.com/a", false},
        {"https://CDN.SHOPIFY.COM/a", false},
        {"https://cdn.shopify.com.evil.example/a", false},
        {"https://cdn.shopify.com:8443/a", false},
        {"https://user@cdn.shopify.com/a", false},
        {"https://My-Store.myshopify.com/a", false},
        {"https://a.b.myshopify.com/a", false},
        {"https://i.etsystatic.com/a", false},
    };
    for (const auto& [url, allowed] : shopify) {
        EXPECT_EQ(shopify_picture_url_pattern().search(url) == util::MatchOutcome::match, allowed) << url;
    }
    EXPECT_EQ(etsy_picture_url_pattern().search("https://i.etsystatic.com/1/il_fullxfull.jpg"), util::MatchOutcome::match);
    EXPECT_NE(etsy_picture_url_pattern().search("https://i.etsystatic.com.evil.example/a"), util::MatchOutcome::match);
}

TEST_F(PictureDownload, RefusedAddressesReachNothing) {
    const std::string port = std::to_string(host.port());
    for (const std::string& url : std::vector<std::string>{"http://cdn.shopify.com/a", "https://CDN.SHOPIFY.COM/a",
                                  "https://cdn.shopify.com.evil.example/a", "http://127.0.0.1.evil.example/a.jpg",
                                  "http://localhost:" + port + "/a.jpg", "http://127.0.0.2:" + port + "/a.jpg",
                                  "http://127.0.0.1@evil.example/a.jpg"}) {
        const auto result = download_picture(url, folder, shopify_picture_url_pattern());
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error(), "a picture from another website was skipped") << url;
    }
    EXPECT_EQ(host.total_hits(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PictureDownload, CachesByAddressAndFetchesAnEmptiedFileAgain) {
    host.serve("/a.png", PictureRoute::bytes("PNGBYTES"));
    const auto first = download("/a.png?a");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->parent_path(), folder);
    EXPECT_EQ(first->filename().string(), picture_file_name(host.base_url() + "/a.png?a"));
    EXPECT_EQ(read_file(*first), "PNGBYTES");

    EXPECT_EQ(download("/a.png?a").value(), *first);
    EXPECT_EQ(host.hits("/a.png"), 1u);

    std::ofstream(*first, std::ios::trunc).close();
    EXPECT_EQ(download("/a.png?a").value(), *first);
    EXPECT_EQ(host.hits("/a.png"), 2u);
    EXPECT_EQ(read_file(*first), "PNGBYTES");

    const auto other = download("/a.png?b");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);
    EXPECT_EQ(names().size(), 2u);  // no part file left
}

TEST_F(PictureDownload, StatusesLimitsAndRedirects) {
    const std::string base = host.base_url();
    host.serve("/exact", PictureRoute::filler(LIMIT, false));
    host.serve("/exact-chunked", PictureRoute::filler(LIMIT, true));
    host.serve("/over", PictureRoute::filler(LIMIT + 1, false));
    host.serve("/over-chunked", PictureRoute::filler(LIMIT + 1, true));
    host.serve("/dropped", PictureRoute::dropped());
    host.serve("/r1", PictureRoute::redirect(302, "/r2"));
    host.serve("/r2", PictureRoute::redirect(301, base + "/r3"));
    host.serve("/r3", PictureRoute::redirect(307, "/pic.gif"));
    host.serve("/r0", PictureRoute::redirect(308, "/r1"));
    host.serve("/pic.gif", PictureRoute::bytes("GIF"));
    host.serve("/away", PictureRoute::redirect(302, "http://127.0.0.2:" + std::to_string(host.port()) + "/pic.gif"));
    host.serve("/error-page", PictureRoute::bytes("oops", 500));

    for (const std::string path : {"/exact", "/exact-chunked"}) {
        const auto stored = download(path);
        ASSERT_TRUE(stored) << path << ": " << stored.error();
        EXPECT_EQ(std::filesystem::file_size(*stored), LIMIT);
    }
    const auto redirected = download("/r1");
    ASSERT_TRUE(redirected) << redirected.error();
    EXPECT_EQ(read_file(*redirected), "GIF");
    const std::size_t stored_files = names().size();

    struct Failure {
        std::string path;
        std::string text_start;
    };
    const std::vector<Failure> failures = {
        {"/missing.jpg", "could not download a picture (HTTP 404)"},
        {"/error-page", "could not download a picture (HTTP 500)"},
        {"/over", "could not download a picture (the answer is larger than 26214400 bytes)"},
        {"/over-chunked", "could not download a picture (the answer is larger than 26214400 bytes)"},
        {"/dropped", "could not download a picture ("},
        {"/r0", "could not download a picture (more than 3 redirects)"},
        {"/away", "could not download a picture (a redirect to an address that is not HTTPS was refused)"},
    };
    for (const Failure& f : failures) {
        const auto result = download(f.path);
        ASSERT_FALSE(result) << f.path;
        EXPECT_EQ(result.error().rfind(f.text_start, 0), 0u) << f.path << ": " << result.error();
        EXPECT_FALSE(std::filesystem::exists(folder / picture_file_name(base + f.path))) << f.path;
    }
    EXPECT_EQ(host.hits("/pic.gif"), 1u);  // the hop off this computer was not taken
    EXPECT_EQ(names().size(), stored_files);
}

TEST_F(PictureDownload, AFolderThatCannotBeMadeGivesTheSystemText) {
    temp.write("blocker", "x");
    host.serve("/a.jpg", PictureRoute::bytes("J"));
    const auto result = download_picture(host.base_url() + "/a.jpg", temp.path() / "blocker" / "sub",
                                         shopify_picture_url_pattern());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    EXPECT_EQ(host.total_hits(), 0u);
}

}  // namespace
}  // namespace vd::stores

namespace vd::stores {
namespace {

TEST(PictureDownloadTls, FollowsHttpsToAnotherHostButNeverDownToHttp) {
    test::ScopedEnv proxies;
    FakePictureHost plain;
    plain.serve("/plain.jpg", PictureRoute::bytes("PLAIN"));
    const std::string plain_url = plain.base_url() + "/plain.jpg";
    test::TlsPeer peer({"i.etsystatic.com", "second.example.test"},
                       [plain_url](const httplib::Request& req, httplib::Response& res) {
                           if (req.path == "/hop.jpg") {
                               res.status = 302;
                               res.set_header("Location", "https://second.example.test/pic.jpg");
                           } else if (req.path == "/down.jpg") {
                               res.status = 302;
                               res.set_header("Location", plain_url);
                           } else if (req.path == "/pic.jpg" && req.get_header_value("Host") == "second.example.test") {
                               res.set_content("TLSPIC", "image/jpeg");
                           } else {
                               res.status = 404;
                           }
                       });
    StoreReadEnv env;
    env.ca_file = peer.ca_file();
    env.connect_to = peer.connect_to();
    test::TempFolder temp{"vd-pictures"};

    const auto stored = download_picture("https://i.etsystatic.com/hop.jpg", temp.path(), etsy_picture_url_pattern(), env);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(read_file(*stored), "TLSPIC");

    const auto down = download_picture("https://i.etsystatic.com/down.jpg", temp.path(), etsy_picture_url_pattern(), env);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "could not download a picture (a redirect to an address that is not HTTPS was refused)");
    EXPECT_EQ(plain.total_hits(), 0u);
}

}  // namespace
}  // namespace vd::stores
