#include "vd-core/checks/agreement.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/set_builder.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeMarketplace;
using test::SetBuilder;
using test::TempFolder;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

const std::string kHex = repeat("0123456789abcdef", 4);

// ---- the text and its digest

TEST(AgreementText, HasItsFixedDigest) {
    EXPECT_EQ(hash_agreement_text(), "2adaf4376dc04754199f9260e7d2e44063caa695b98169587d18414301b976c3");
    EXPECT_EQ(hash_agreement_text(), util::sha256_hex(agreement_text));
    EXPECT_EQ(agreement_text.size(), 680u);
    EXPECT_EQ(std::count(agreement_text.begin(), agreement_text.end(), '\n'), 6);
    EXPECT_NE(agreement_text.back(), '\n');
    EXPECT_TRUE(std::all_of(agreement_text.begin(), agreement_text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(AgreementText, FirstUsesFromEightThreadsAgree) {
    // CTest runs each test in a process of its own, so these calls are the first uses.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &hash_agreement_text(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string* digest : seen) {
        EXPECT_EQ(digest, seen[0]);
        EXPECT_EQ(*digest, "2adaf4376dc04754199f9260e7d2e44063caa695b98169587d18414301b976c3");
    }
}

// ---- set_needs_agreement

TEST(SetNeedsAgreement, FollowsTheNoticeFileAndTheRowMarkers) {
    TempFolder with_notice;
    with_notice.write("notice-acceptance.json", "");
    TempFolder without_notice;

    struct Case {
        const char* name;
        format::ImportSet set;
        bool needs;
    };
    const auto marker_in_name_values = [](const char* value) {
        return SetBuilder()
            .row("resources", Json{{"source_id", "r1"}, {"name_values", {{{"name", "source"}, {"value", value}}}}})
            .build();
    };
    const std::vector<Case> cases = {
        {"an empty notice file", SetBuilder().folder(with_notice.path()).build(), true},
        {"nothing at all", SetBuilder().folder(without_notice.path()).row("reviews", R"({"source_id":"r1"})").build(),
         false},
        {"the marker in name_values", marker_in_name_values("seller-run import"), true},
        {"the marker in capitals", marker_in_name_values("Seller-run import"), false},
        {"the marker with a trailing blank", marker_in_name_values("seller-run import "), false},
        {"a source column on a bundle", SetBuilder().row("bundles", R"({"source":"seller-run import"})").build(), true},
        {"a source column of another text", SetBuilder().row("resources", R"({"source":"etsy"})").build(), false},
        {"a signature on a reviews row", SetBuilder().row("reviews", R"({"signature":"abc"})").build(), true},
        {"a signature on a resources row", SetBuilder().row("resources", R"({"signature":"abc"})").build(), false},
        {"the marker in a questions row", SetBuilder().row("q-and-a", R"({"source":"seller-run import"})").build(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_needs_agreement(c.set), c.needs);
    }
}

// ---- read_notice_record

std::string notice(std::string_view sha, std::string_view tool, std::string_view at) {
    Json object = Json::object();
    object["notice_sha256"] = std::string(sha);
    object["tool_version"] = std::string(tool);
    object["accepted_at"] = std::string(at);
    return util::dump_compact(object);
}

TEST(ReadNoticeRecord, ChecksTheThreeTextsInOrder) {
    const std::string bad_sha = "notice_sha256 must be 64 lower-case hex digits";
    const std::string bad_tool = "tool_version must be 1 to 64 characters";
    const std::string bad_time = "accepted_at must be an ISO-8601 time with an offset, up to 64 characters";
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: no file
        NoticeReading expected;
    };
    const auto valid = [&](std::string_view tool, std::string_view at) {
        return NoticeReading(NoticeRecord{kHex, std::string(tool), std::string(at)});
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, NoNotice{}},
        {"not JSON", "notice: yes", NoNotice{}},
        {"a list", "[1, 2]", InvalidNotice{"not a JSON object"}},
        {"an empty object", "{}", InvalidNotice{bad_sha}},
        {"Z", notice(kHex, "1.2.0", "2024-03-01T08:30Z"), valid("1.2.0", "2024-03-01T08:30Z")},
        {"an offset and seconds", notice(kHex, "1", "2024-02-29T08:30:15+02:00"),
         valid("1", "2024-02-29T08:30:15+02:00")},
        {"nine fraction digits", notice(kHex, "1", "2024-03-01T08:30:15.123456789-05:30"),
         valid("1", "2024-03-01T08:30:15.123456789-05:30")},
        {"64 accented characters", notice(kHex, repeat("\xC3\xA9", 64), "2024-03-01T08:30Z"),
         valid(repeat("\xC3\xA9", 64), "2024-03-01T08:30Z")},
        {"other keys are ignored",
         R"({"extra":1,"notice_sha256":")" + kHex + R"(","tool_version":"t","accepted_at":"2024-03-01T08:30Z"})",
         valid("t", "2024-03-01T08:30Z")},
        {"upper-case hex", notice(repeat("ABCDEF0123456789", 4), "1", "2024-03-01T08:30Z"), InvalidNotice{bad_sha}},
        {"63 hex digits", notice(kHex.substr(1), "1", "2024-03-01T08:30Z"), InvalidNotice{bad_sha}},
        {"two bad values", notice("x", "", "2024-03-01T08:30Z"), InvalidNotice{bad_sha}},
        {"an empty tool_version", notice(kHex, "", "2024-03-01T08:30Z"), InvalidNotice{bad_tool}},
        {"a numeric tool_version",
         R"({"notice_sha256":")" + kHex + R"(","tool_version":2,"accepted_at":"2024-03-01T08:30Z"})",
         InvalidNotice{bad_tool}},
        {"a 65-character tool_version", notice(kHex, repeat("v", 65), "2024-03-01T08:30Z"), InvalidNotice{bad_tool}},
        {"ten fraction digits", notice(kHex, "1", "2024-03-01T08:30:15.1234567890Z"), InvalidNotice{bad_time}},
        {"no offset", notice(kHex, "1", "2024-03-01T08:30:15"), InvalidNotice{bad_time}},
        {"February 30", notice(kHex, "1", "2024-02-30T08:30Z"), InvalidNotice{bad_time}},
        {"February 29 of 2023", notice(kHex, "1", "2023-02-29T08:30Z"), InvalidNotice{bad_time}},
        {"a bare date", notice(kHex, "1", "2024-03-01"), InvalidNotice{bad_time}},
        {"an Arabic-Indic digit", notice(kHex, "1", "2024-03-01T0\xD9\xA8:30Z"), InvalidNotice{bad_time}},
        {"a final line feed", notice(kHex, "1", "2024-03-01T08:30Z\n"), InvalidNotice{bad_time}},
        {"65 characters", notice(kHex, "1", "2024-03-01T08:30:15.123456789Z" + repeat(" ", 35)),
         InvalidNotice{bad_time}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.bytes) folder.write("notice-acceptance.json", *c.bytes);
        EXPECT_EQ(read_notice_record(format::Folder{folder.path()}), c.expected);
    }
}

TEST(AcceptedAtPattern, DollarDoesNotMatchBeforeAFinalLineFeed) {
    EXPECT_EQ(accepted_at_pattern().search("2024-03-01T08:30Z"), util::MatchOutcome::match);
    EXPECT_EQ(accepted_at_pattern().search("2024-03-01T08:30Z\n"), util::MatchOutcome::no_match);
    EXPECT_EQ(notice_sha256_pattern().search(kHex + "\n"), util::MatchOutcome::no_match);
}

// ---- read_set_file

class ReadSetFileTest : public ::testing::Test {
protected:
    TempFolder folder;
};

TEST_F(ReadSetFileTest, GivesTheExactBytesFromAFolderAndAZipPart) {
    const std::string bytes = test::pseudo_random_bytes(3 * kMiB + 17, 7);
    folder.write("set/import.json", bytes);
    folder.write("set/empty.json", "");
    ASSERT_EQ(test::ZipBuilder().deflated("import.json", bytes).stored("empty.json", "").write(folder.path() / "p.zip"),
              "");
    const format::SetFiles zipped = test::index_zip_part(folder.path() / "p.zip");
    for (const format::SetFiles& files : {format::SetFiles(format::Folder{folder.path() / "set"}), zipped}) {
        auto read = read_set_file(files, "import.json");
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, bytes);
        EXPECT_EQ(read_set_file(files, "empty.json").value_or("x"), "");
    }
    // A folder reports the system's error, a ZIP part a name it does not hold.
    auto missing_on_disk = read_set_file(format::Folder{folder.path() / "set"}, "gone.json");
    ASSERT_FALSE(missing_on_disk);
    EXPECT_EQ(missing_on_disk.error().message, "No such file or directory");
    auto missing_in_zip = read_set_file(zipped, "gone.json");
    ASSERT_FALSE(missing_in_zip);
    EXPECT_EQ(missing_in_zip.error().kind, format::SetFileError::Kind::not_found);
    EXPECT_EQ(format::live_zip_entry_workers(), 0);
}

TEST_F(ReadSetFileTest, RefusesAnAnnouncedSizeOverTheLimit) {
    const fs::path sparse = folder.path() / "import.json";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(SET_FILE_READ_LIMIT + 1)), 0);
        ::close(fd);
    }
    auto big = read_set_file(format::Folder{folder.path()}, "import.json");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, format::SetFileError::Kind::io);
    EXPECT_EQ(big.error().message, "'import.json' is larger than 512 MiB");

    ASSERT_EQ(test::ZipBuilder().deflated("import.json", "{}").write(folder.path() / "good.zip"), "");
    ASSERT_EQ(test::patch_zip_copy(folder.path() / "good.zip", folder.path() / "bad.zip", "import.json",
                                   {static_cast<std::uint32_t>(600 * kMiB), std::nullopt, std::nullopt, std::nullopt}),
              "");
    auto patched = read_set_file(test::index_zip_part(folder.path() / "bad.zip"), "import.json");
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message, "'import.json' is larger than 512 MiB");
    EXPECT_EQ(format::live_zip_entry_workers(), 0);
}

// ---- record_agreement

class RecordAgreementTest : public ::testing::Test {
protected:
    test::ScopedEnv env;
    FakeMarketplace fake;
    upload::ApiClient client = upload::new_api_client(fake.base_url(), test::FAKE_PAID_KEY);

    std::string four_keys() const {
        return R"({"agreement_sha256":")" + hash_agreement_text() +
               R"(","agreement_version":"1","vdbulk_version":"uploader-app 0.1.0","package_id":"sha256:ab")";
    }
};

TEST_F(RecordAgreementTest, SendsTheBodyInItsKeyOrder) {
    auto first = record_agreement(client, std::nullopt, "sha256:ab");
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    const NoticeRecord record{kHex, "2.1", "2024-03-01T08:30Z"};
    auto second = record_agreement(client, record, "sha256:ab");
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);  // the fake's 200: already on file

    const auto sent = fake.requests("POST", "/v1/vdbulk/agreements");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("X-Veldramart-Api-Key"), test::FAKE_PAID_KEY);
    EXPECT_EQ(sent[0].raw_body, four_keys() + "}");
    EXPECT_EQ(sent[1].raw_body, four_keys() + R"(,"notice":{"notice_sha256":")" + kHex +
                                    R"(","tool_version":"2.1","accepted_at":"2024-03-01T08:30Z"}})");
}

TEST_F(RecordAgreementTest, FoldsEveryAnswerButARefusedKeyIntoFalse) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"201 recorded", {201, R"({"recorded":true})"}, true},
        {"200 recorded false", {200, R"({"recorded":false})"}, false},
        {"200 without recorded", {200, R"({"id":"a"})"}, false},
        {"200 recorded as text", {200, R"({"recorded":"true"})"}, false},
        {"200 with a list", {200, R"([true])"}, false},
        {"200 with an empty body", {200, ""}, false},
        {"409 recorded true", {409, R"({"recorded":true})"}, false},
        {"410", {410, R"({"message":"off"})"}, false},
        {"500", {500, R"({"recorded":true})"}, false},
        {"not JSON", {201, "<html>recorded</html>", "text/html"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_scripts();
        fake.override_route("POST", "/v1/vdbulk/agreements", c.answer);
        auto result = record_agreement(client, std::nullopt, "sha256:ab");
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.recorded);
    }
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        fake.clear_scripts();
        fake.override_route("POST", "/v1/vdbulk/agreements", FakeAnswer{status, R"({"recorded":true})"});
        auto result = record_agreement(client, std::nullopt, "sha256:ab");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), upload::ApiError::key_refused(static_cast<std::uint16_t>(status)));
    }
}

TEST_F(RecordAgreementTest, AnUnknownDigestAndARefusedConnectionGiveFalse) {
    fake.set_agreement_sha256(util::sha256_hex("another text"));
    EXPECT_EQ(record_agreement(client, std::nullopt, "sha256:ab"), false);

    const upload::ApiClient unknown_key = upload::new_api_client(fake.base_url(), "unknown-key");
    auto refused_key = record_agreement(unknown_key, std::nullopt, "sha256:ab");
    ASSERT_FALSE(refused_key);
    EXPECT_EQ(refused_key.error().kind, upload::ApiErrorKind::KeyRefused);

    fake.stop();
    EXPECT_EQ(record_agreement(client, std::nullopt, "sha256:ab"), false);
}

}  // namespace
}  // namespace vd::checks
