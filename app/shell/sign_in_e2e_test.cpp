// End to end: the shipped page's sign-in screen, the real program, the fake marketplace on
// 127.0.0.1 and the keyring of the test's own session bus (scripts/secret-service-session).
#include "app/account.hpp"
#include "app/password_store_libsecret.hpp"
#include "app/service.hpp"
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vd::test {
namespace {

constexpr const char* KEY = "vd-e2e-key-7Hq2mZ";

std::string heading_is(const std::string& text) {
    return "document.querySelector('h1') && document.querySelector('h1').textContent === " + Json(text).dump();
}

std::unique_ptr<E2eSession> start_program(const std::filesystem::path& output) {
    auto started = E2eSession::start(VD_E2E_PROGRAM, E2eOptions{output.string()});
    EXPECT_TRUE(started.session) << started.reason;
    return std::move(started.session);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SignInEndToEnd, AKeyFromTheSignInScreenIsCheckedKeptAndKnownAtTheNextStart) {
    FakeMarketplace fake;
    fake.add_key(KEY);
    fake.add_store("Maple Math");
    fake.add_store("Cedar Science");
    ScopedEnv env;  // the driver and the program inherit it
    env.set(std::string(app::GATEWAY_URL_VARIABLE), fake.base_url());
    // Every debug line of GLib and its libraries too: none of them may carry the key.
    env.set("G_MESSAGES_DEBUG", "all");
    TempFolder folder("vd-sign-in-e2e");
    const auto first_output = folder.path() / "first-run.txt";
    const auto second_output = folder.path() / "second-run.txt";

    {
        auto page = start_program(first_output);
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->wait_until(heading_is("Bring Your Products to Veldramart")));
        ASSERT_TRUE(page->execute("document.querySelector('button.primary').click();"));
        ASSERT_TRUE(page->wait_until(heading_is("Sign In With Your Veldramart API Key")));
        // Typed as the seller pastes it, blanks around it; React sees an input event.
        ASSERT_TRUE(page->execute("const input = document.querySelector('input[type=password]');"
                                  "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                                  "  .set.call(input, arguments[0]);"
                                  "input.dispatchEvent(new Event('input', { bubbles: true }));",
                                  Json::array({std::string("  ") + KEY + "  "})));
        ASSERT_TRUE(page->wait_until("!document.querySelector('button.primary').disabled"));
        ASSERT_TRUE(page->execute("document.querySelector('button.primary').click();"));
        ASSERT_TRUE(page->wait_until(heading_is("Choose Where Your Products Are Now")))
            << page->execute("const a = document.querySelector('[role=alert]'); return a ? a.textContent : '';")
                   .value_or(Json("(no alert)"));
    }
    const auto checks = fake.requests("GET", "/stores");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("X-Veldramart-Api-Key"), KEY);
    {
        app::PasswordStore keyring(app::new_libsecret_store());
        EXPECT_EQ(app::read_api_key(keyring), KEY);
    }

    fake.clear_log();
    {
        auto page = start_program(second_output);
        ASSERT_TRUE(page);
        const auto account = page->invoke("account");
        ASSERT_TRUE(account) << account.error();
        EXPECT_EQ(account->value("signed_in", false), true);
        EXPECT_EQ(account->value("stores", Json()), Json::array({"Maple Math", "Cedar Science"}));
        // The page knows it too: the header names the first store, and "Get started" leads
        // past the sign-in screen.
        ASSERT_TRUE(page->wait_until(heading_is("Bring Your Products to Veldramart")));
        ASSERT_TRUE(page->wait_until("document.querySelector('header .account .who') && "
                                     "document.querySelector('header .account .who').textContent === 'Maple Math'"));
        ASSERT_TRUE(page->execute("document.querySelector('button.primary').click();"));
        ASSERT_TRUE(page->wait_until(heading_is("Choose Where Your Products Are Now")));
        // "Sign out" forgets the key on this computer.
        ASSERT_TRUE(page->execute("document.querySelector('header .account button').click();"));
        ASSERT_TRUE(page->wait_until(heading_is("Sign In With Your Veldramart API Key")));
    }
    for (const auto& request : fake.requests("GET", "/stores")) {
        EXPECT_EQ(request.header("X-Veldramart-Api-Key"), KEY);
    }
    {
        app::PasswordStore keyring(app::new_libsecret_store());
        EXPECT_EQ(app::read_api_key(keyring), std::nullopt);
    }

    for (const auto& output : {first_output, second_output}) {
        const std::string text = read_file(output);
        EXPECT_NE(text.find("veldramart-uploader-e2e"), std::string::npos) << output << " holds nothing of the program";
        EXPECT_EQ(text.find(KEY), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace vd::test
