#include "app/sources_ready.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "vd-core/upload/client.hpp"

#include <gtest/gtest.h>

namespace vd::app {
namespace {

TEST(SourcesReady, OnlyA400CountsAsOffered) {
    struct Case {
        int etsy_status;
        const char* expected;
    };
    const Case cases[] = {
        {0, R"({"shopify":true,"etsy":true})"},
        {404, R"({"shopify":true,"etsy":false})"},
        {200, R"({"shopify":true,"etsy":false})"},
        {302, R"({"shopify":true,"etsy":false})"},
    };
    for (const auto& c : cases) {
        test::FakeMarketplace fake;
        if (c.etsy_status != 0) {
            fake.override_route("GET", "/etsy/connect", test::FakeAnswer(c.etsy_status, ""));
        }
        EXPECT_EQ(sources_ready_json(sources_ready(fake.base_url())), c.expected) << c.etsy_status;
        const auto log = fake.log();
        ASSERT_EQ(log.size(), 2U);
        EXPECT_EQ(log[0].target, "/shopify/connect");
        EXPECT_EQ(log[1].target, "/etsy/connect");
        for (const auto& request : log) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_FALSE(request.header(upload::API_KEY_HEADER));
        }
    }
}

TEST(SourcesReady, UnreachableOffersNeither) {
    std::string base;
    {
        test::FakeMarketplace fake;
        base = fake.base_url();
    }
    EXPECT_EQ(sources_ready_json(sources_ready(base)), R"({"shopify":false,"etsy":false})");
}

}  // namespace
}  // namespace vd::app
