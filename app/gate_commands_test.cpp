#include "app/gate_commands.hpp"

#include "app/account.hpp"
#include "app/folder_commands.hpp"
#include "app/service.hpp"
#include "tests/support/export_fixture.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/checks/agreement.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using Name = GateKind::Name;

const fs::path SETS = fs::path(VD_FIXTURES_DIR) / "sets";
constexpr const char* AGREEMENTS = "/v1/vdbulk/agreements";

class GateTest : public ::testing::Test {
protected:
    GateTest() {
        m_env.set(std::string(GATEWAY_URL_VARIABLE), m_fake.base_url());
        m_memory->put(API_KEY_ACCOUNT, test::FAKE_PAID_KEY);
    }

    // Checks a copy of a fixture set into the slot.
    void hold_set(const char* name) {
        fs::copy(SETS / name, m_folder.path(), fs::copy_options::recursive);
        hold(m_folder.path());
    }
    void hold(const fs::path& folder) {
        ASSERT_TRUE(check_folder(m_slot, folder.native(), ++m_ticket).has_value());
        ASSERT_TRUE(m_slot.folder.has_value());
        m_fake.clear_log();
    }
    std::size_t requests(const char* method) const { return m_fake.requests(method, AGREEMENTS).size(); }

    test::ScopedEnv m_env;
    test::FakeMarketplace m_fake;
    std::shared_ptr<MemorySecretStore> m_memory = std::make_shared<MemorySecretStore>();
    PasswordStore m_passwords{m_memory};
    CheckedFolderSlot m_slot;
    ReviewsAllowed m_allowed;
    test::TempFolder m_folder{"vd-gate"};
    std::uint64_t m_ticket = 0;
};

TEST_F(GateTest, NoReviewsAsksNothing) {
    hold_set("csv-basic");
    m_allowed.set(false);
    const auto finding = reviews_gate(m_passwords, m_slot);
    ASSERT_TRUE(finding.has_value()) << finding.error();
    EXPECT_EQ(finding->kind.name, Name::no_reviews);
    EXPECT_EQ(finding->reviews, 0u);
    const Gate gate = settle_gate(*finding, m_allowed);
    EXPECT_TRUE(m_allowed.get());
    EXPECT_EQ(gate.text, checks::agreement_text);
    EXPECT_EQ(write_gate(gate), R"({"gate":{"kind":"no_reviews"},"reviews":0,"text":)" +
                                    util::dump_compact(Json(std::string(checks::agreement_text))) + R"(,"why":null})");
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(GateTest, AnExportWhosePartsAreAllDoneHasNoReviewsToGate) {
    ASSERT_EQ(test::write_export_fixture(m_folder.path()), "");
    Json parts = Json::object();
    for (int n = 1; n <= 3; ++n) {
        parts["shop-part-0" + std::to_string(n)] = Json{{"number", n}, {"status", "done"}};
    }
    m_folder.write(".vdbulk-parts-state.json", Json{{"target", m_fake.base_url()}, {"parts", parts}}.dump());
    hold(m_folder.path());
    const auto finding = reviews_gate(m_passwords, m_slot);
    ASSERT_TRUE(finding.has_value()) << finding.error();
    EXPECT_EQ(finding->kind.name, Name::no_reviews);
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(GateTest, NeedingTheAgreementWithoutANoticeSkipsWithoutAsking) {
    // A notice file that is not a record: the set needs the agreement but has no notice.
    fs::copy(SETS / "json-basic", m_folder.path(), fs::copy_options::recursive);
    m_folder.write("notice-acceptance.json", "{}");
    hold(m_folder.path());
    const auto finding = reviews_gate(m_passwords, m_slot);
    ASSERT_TRUE(finding.has_value()) << finding.error();
    EXPECT_EQ(finding->kind, (GateKind{Name::skipped, "no_notice_record"}));
    EXPECT_EQ(finding->reviews, 1u);
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(GateTest, TheMarketplacesAnswers) {
    hold_set("json-basic");
    const struct {
        test::FakeAnswer answer;
        GateKind kind;
    } cases[] = {
        {{200, R"({"accepted":true})"}, {Name::accepted, {}}},
        {{200, R"({"accepted":"true"})"}, {Name::must_ask, {}}},
        {{200, R"({"accepted":false})"}, {Name::must_ask, {}}},
        {{200, R"([true])"}, {Name::skipped, "agreement_check_unavailable"}},
        {{200, ""}, {Name::skipped, "agreement_check_unavailable"}},
        {{500, R"({"message":"down"})"}, {Name::skipped, "agreement_check_unavailable"}},
    };
    for (const auto& c : cases) {
        m_fake.clear_scripts();
        m_fake.override_route("GET", AGREEMENTS, c.answer);
        const auto finding = reviews_gate(m_passwords, m_slot);
        ASSERT_TRUE(finding.has_value()) << c.answer.body;
        EXPECT_EQ(finding->kind, c.kind) << c.answer.body;
        EXPECT_EQ(finding->reviews, 1u);
    }
    // The set does not need the agreement: an accepted one is not recorded again.
    EXPECT_EQ(requests("POST"), 0u);
    EXPECT_EQ(requests("GET"), std::size(cases));
    EXPECT_EQ(m_fake.requests("GET", AGREEMENTS).front().target,
              std::string(AGREEMENTS) + "?agreement_sha256=" + checks::hash_agreement_text());
}

TEST_F(GateTest, ErrorsKeepTheFlag) {
    hold_set("json-basic");
    m_allowed.set(false);
    m_fake.override_route("GET", AGREEMENTS, {401, R"({"message":"no"})"});
    const auto refused = reviews_gate(m_passwords, m_slot);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Veldramart did not recognise that API key.");

    m_memory->set_failure(MemorySecretStore::Op::read, "locked");
    for (const auto& finding : {reviews_gate(m_passwords, m_slot), agree(m_passwords, m_slot, "")}) {
        ASSERT_FALSE(finding.has_value());
        EXPECT_EQ(finding.error(), "Sign in again: your API key is not saved on this computer.");
    }
    EXPECT_FALSE(m_allowed.get());

    m_memory->set_failure(MemorySecretStore::Op::read, std::nullopt);
    CheckedFolderSlot empty;
    EXPECT_EQ(agree(m_passwords, empty, "I agree").error(), "Choose your folder again.");
}

TEST_F(GateTest, AgreeRecordsOnlyTheExactWords) {
    ASSERT_EQ(test::write_export_fixture(m_folder.path()), "");
    hold(m_folder.path());
    for (const char* typed : {"i agree", "I agree.", "I  agree", ""}) {
        const auto finding = agree(m_passwords, m_slot, typed);
        ASSERT_TRUE(finding.has_value()) << typed;
        EXPECT_EQ(finding->kind, (GateKind{Name::skipped, "declined"})) << typed;
    }
    EXPECT_TRUE(m_fake.log().empty());

    const auto finding = agree(m_passwords, m_slot, " I agree\n");
    ASSERT_TRUE(finding.has_value()) << finding.error();
    EXPECT_EQ(finding->kind.name, Name::accepted);
    EXPECT_GT(finding->reviews, 0u);
    const auto posts = m_fake.requests("POST", AGREEMENTS);
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_TRUE(posts[0].json_body.has_value());
    EXPECT_EQ((*posts[0].json_body)["notice"], test::export_fixture_notice());

    m_fake.override_route("POST", AGREEMENTS, {409, R"({"recorded":false})"});
    const auto conflict = agree(m_passwords, m_slot, "I agree");
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(conflict->kind, (GateKind{Name::skipped, "agreement_check_unavailable"}));
    const Gate gate = settle_gate(*conflict, m_allowed);
    EXPECT_FALSE(m_allowed.get());
    EXPECT_EQ(write_gate(gate),
              R"({"gate":{"kind":"skipped","reason":"agreement_check_unavailable"},"reviews":)" +
                  std::to_string(finding->reviews) + R"(,"text":)" +
                  util::dump_compact(Json(std::string(checks::agreement_text))) +
                  R"(,"why":"Veldramart couldn't check or record your agreement just now, so your reviews stay )"
                  R"(behind. Try the upload again later to add them."})");
}

TEST_F(GateTest, GatesWaitWhileTheFolderIsHeld) {
    hold_set("csv-basic");
    std::atomic<int> answered{0};
    std::unique_lock held(m_slot.mutex);
    std::thread gate([&] {
        EXPECT_TRUE(reviews_gate(m_passwords, m_slot).has_value());
        ++answered;
    });
    std::thread agreeing([&] {
        EXPECT_TRUE(agree(m_passwords, m_slot, "no").has_value());
        ++answered;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answered.load(), 0);
    held.unlock();
    gate.join();
    agreeing.join();
    EXPECT_EQ(answered.load(), 2);
}

}  // namespace
}  // namespace vd::app
