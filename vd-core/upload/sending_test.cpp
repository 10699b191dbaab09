#include "vd-core/upload/sending.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/set_builder.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vd::upload {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::FileEvent;
using test::json_of;

constexpr const char* kImports = "/stores/*/bulk-imports";
constexpr const char* kPuts = "/stores/*/bulk-imports/*/files/*";

class Sending : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.write("files/a.pdf", "sold file bytes");
        m_folder.write("images/c.png", "cover bytes");
        m_store = m_fake.add_store("Shop");
        m_sleeper.on_sleep([this](std::chrono::nanoseconds d) {
            m_sleeps.push_back(std::chrono::duration_cast<seconds>(d));
        });
    }

    UploadRun& make_run(const std::string& resources = R"([{"source_id":"S","title":"T",
            "file_path":"files/a.pdf","cover_path":"images/c.png","previews":["images/c.png"]}])") {
        format::ImportSet set = test::SetBuilder().folder(m_folder.path()).rows("resources", resources).build();
        auto progress = open_progress_file(m_folder.path() / ".vdbulk-state.json", "t");
        m_run = std::make_unique<UploadRun>(new_upload_run(std::move(set), m_client, std::move(*progress), m_sink));
        m_run->sleeper = m_sleeper;
        return *m_run;
    }

    BulkSendResult send(UploadRun& run) { return send_bulk_import(run, item_document(run.set, "resources", 0), m_store); }

    // Answers the next bulk import with these "files" entries.
    void answer_files(const std::string& files) {
        m_fake.override_route("POST", kImports, test::FakeAnswer(200, R"({"status":"completed","files":)" + files + "}"), 1);
    }

    test::TempFolder m_folder{"vd-send"};
    test::FakeMarketplace m_fake;
    ApiClient m_client = new_api_client(m_fake.base_url(), test::FAKE_PAID_KEY);
    std::string m_store;
    test::RecordingSink m_sink;
    util::FakeSleeper m_sleeper;
    std::vector<seconds> m_sleeps;
    std::unique_ptr<UploadRun> m_run;
};

TEST_F(Sending, StreamsEachAskedFileThenFindsThemHeld) {
    UploadRun& run = make_run();
    BulkSendResult result = send(run);
    ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer) << result.failure << fmt_run_error(result.stop);
    EXPECT_EQ(result.answer["slot_failures"], Json::object());
    // The fake lists a row's files cover first.
    EXPECT_EQ(m_sink.file_events(), (std::vector<FileEvent>{{"images/c.png", FileEventKind::Sending, {}},
                                                            {"images/c.png", FileEventKind::Uploaded, {}},
                                                            {"files/a.pdf", FileEventKind::Sending, {}},
                                                            {"files/a.pdf", FileEventKind::Uploaded, {}}}));
    const auto puts = m_fake.requests("PUT", kPuts);
    ASSERT_EQ(puts.size(), 2U);
    EXPECT_EQ(puts[1].header("Content-Length"), "15");
    EXPECT_EQ(puts[1].put_size, 15U);
    EXPECT_EQ(puts[1].put_sha512, util::sha512_hex("sold file bytes"));
    const auto ticks = m_sink.ticks();
    ASSERT_EQ(ticks.size(), 4U);
    EXPECT_EQ(ticks[2].bytes_sent, 0U);
    EXPECT_EQ(ticks[3].bytes_sent, 15U);
    EXPECT_EQ(ticks[3].file_size, 15U);
    const auto lines = m_sink.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "uploaded files/a.pdf (15 bytes)"), lines.end());

    // Sent again, both files are held: no PUT, two AlreadyThere.
    m_fake.clear_log();
    test::RecordingSink second;
    UploadRun again = new_upload_run(clone_import_set(run.set), m_client, run.progress, second);
    BulkSendResult repeat = send(again);
    ASSERT_EQ(repeat.kind, BulkSendResult::Kind::Answer);
    EXPECT_EQ(repeat.answer["slot_failures"], Json::object());
    EXPECT_EQ(second.file_events(), (std::vector<FileEvent>{{"images/c.png", FileEventKind::AlreadyThere, {}},
                                                            {"files/a.pdf", FileEventKind::AlreadyThere, {}}}));
    EXPECT_TRUE(m_fake.requests("PUT", kPuts).empty());
}

TEST_F(Sending, PutHeadersGoInTheirOrder) {
    test::RawCaptureListener listener;
    const std::string body = R"({"status":"completed","files":[{"path":"files/a.pdf","upload_path":"/stores/a/b"}]})";
    listener.set_response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const ApiClient client = new_api_client(listener.base_url(), "k-1");
    format::ImportSet set = test::SetBuilder().folder(m_folder.path()).rows("resources",
        R"([{"source_id":"S","file_path":"files/a.pdf"}])").build();
    UploadRun run = new_upload_run(std::move(set), client, ProgressFile{}, m_sink);
    (void)send_bulk_import(run, item_document(run.set, "resources", 0), "st_1");
    const auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2U);
    const std::string& put = requests[1];
    const auto at = [&](const char* header) { return put.find(header); };
    EXPECT_TRUE(put.starts_with("PUT /stores/a/b ")) << put;
    EXPECT_LT(at("X-Veldramart-Api-Key: k-1\r\n"), at("Accept: application/json\r\n")) << put;
    EXPECT_LT(at("Accept: application/json\r\n"), at("Content-Type: application/octet-stream\r\n")) << put;
    EXPECT_LT(at("Content-Type: application/octet-stream\r\n"), at("Content-Length: 15\r\n")) << put;
    EXPECT_NE(at("Content-Length: 15\r\n"), std::string::npos) << put;
}

TEST_F(Sending, FilesTheStepCannotTakeFailWithoutSending) {
    UploadRun& run = make_run(R"([{"source_id":"S","file_path":"files/a.pdf","cover_path":"images/gone.png"}])");
    answer_files(R"([{"path":"files/other.pdf","source_id":"S","role":"file","upload_path":"/stores/x/y"},
                     {"path":"images/gone.png","source_id":"S","role":"cover","upload_path":"/stores/x/y"},
                     {"path":"files/a.pdf","status":"received"}, 7])");
    BulkSendResult result = send(run);
    ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer);
    EXPECT_EQ(result.answer["slot_failures"],
              json_of(R"({"S":["[file] files/other.pdf: the server asked for a file this step does not name",
                               "[cover] images/gone.png: the file is not in the set folder"]})"));
    EXPECT_EQ(m_sink.file_events(),
              (std::vector<FileEvent>{
                  {"files/other.pdf", FileEventKind::SendFailed, "the server asked for a file this step does not name"},
                  {"images/gone.png", FileEventKind::SendFailed, "the file is not in the set folder"},
                  {"files/a.pdf", FileEventKind::AlreadyThere, {}}}));
    const auto lines = m_sink.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "FAIL file images/gone.png for S: the file is not in the set folder"),
              lines.end());
}

TEST_F(Sending, BadUploadPathsStopTheRunAfterSending) {
    for (const char* path : {"/stores/../x", "/stores/a?b", "/stores/a#b", "/stores//a", "/other/a/b/c", "/stores",
                             "/stores/a b", "/stores/a\\u0001b", ""}) {
        m_sink.clear();
        UploadRun& run = make_run(R"([{"source_id":"S","file_path":"files/a.pdf"}])");
        answer_files(R"([{"path":"files/a.pdf","source_id":"S","upload_path":")" + std::string(path) + R"("}])");
        BulkSendResult result = send(run);
        ASSERT_EQ(result.kind, BulkSendResult::Kind::Stop) << path;
        EXPECT_EQ(result.stop, RunError::from_api(ApiError::bad_answer(
                                   "a file upload path that is not a gateway store path")))
            << path;
        EXPECT_EQ(m_sink.file_events(), (std::vector<FileEvent>{{"files/a.pdf", FileEventKind::Sending, {}}})) << path;
    }
    EXPECT_TRUE(m_fake.requests("PUT", kPuts).empty());
}

TEST_F(Sending, AFallbackPathHoldsNoneForAMissingPiece) {
    UploadRun& run = make_run(R"([{"source_id":"S","file_path":"files/a.pdf"}])");
    answer_files(R"([{"path":"files/a.pdf","source_id":"S","store_id":"st_9","import_id":5}])");
    BulkSendResult result = send(run);
    ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer);
    const auto puts = m_fake.requests("PUT", "/stores/st_9/bulk-imports/5/files/None");
    EXPECT_EQ(puts.size(), 1U);
    EXPECT_EQ(result.answer["slot_failures"]["S"].size(), 1U);  // the fake knows no such slot: 404
}

TEST_F(Sending, TransportFailuresAreRetriedTwiceWithWaits) {
    UploadRun& run = make_run(R"([{"source_id":"S","file_path":"files/a.pdf"}])");
    m_fake.fault("PUT", kPuts, {test::FakeFault::Kind::DropBeforeAnswer}, 1);
    BulkSendResult result = send(run);
    ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer) << fmt_run_error(result.stop);
    EXPECT_EQ(m_sleeps, std::vector<seconds>{seconds(2)});
    std::size_t zero_ticks = 0;
    for (const auto& tick : m_sink.ticks()) zero_ticks += tick.bytes_sent == 0 ? 1 : 0;
    EXPECT_EQ(zero_ticks, 2U);
    EXPECT_EQ(m_sink.file_events().back(), (FileEvent{"files/a.pdf", FileEventKind::Uploaded, {}}));

    m_sleeps.clear();
    UploadRun& next = make_run(R"([{"source_id":"S2","file_path":"files/a.pdf"}])");
    m_fake.fault("PUT", kPuts, {test::FakeFault::Kind::DropBeforeAnswer});
    BulkSendResult stopped = send(next);
    ASSERT_EQ(stopped.kind, BulkSendResult::Kind::Stop);
    EXPECT_EQ(stopped.stop.kind, RunError::Kind::Api);
    EXPECT_EQ(stopped.stop.api.kind, ApiErrorKind::Network);
    EXPECT_EQ(m_sleeps, (std::vector<seconds>{seconds(2), seconds(4)}));
}

TEST_F(Sending, PutAnswersAreJudgedOnce) {
    struct Case {
        test::FakeAnswer answer;
        const char* failure;  // the file's failure text; "" for a stop
        std::optional<ApiErrorKind> stop;
    };
    const Case cases[] = {
        {{413, R"({"message":"too big"})"}, "HTTP 413: too big", std::nullopt},
        {{200, R"({"file":{"status":"quarantined"}})"}, "file status quarantined", std::nullopt},
        {{200, R"({"file":{"status":"rejected"},"reason":"top reason"})"}, "top reason", std::nullopt},
        {{200, R"({"status":"nope","reason":"plain reason"})"}, "plain reason", std::nullopt},
        {{401, R"({"message":"no"})"}, "", ApiErrorKind::KeyRefused},
        {{200, ""}, "", ApiErrorKind::BadAnswer},
    };
    int n = 0;
    for (const Case& c : cases) {
        m_fake.clear_log();
        m_fake.clear_scripts();
        UploadRun& run = make_run(R"([{"source_id":"P)" + std::to_string(n++) + R"(","file_path":"files/a.pdf"}])");
        m_fake.override_route("PUT", kPuts, c.answer);
        BulkSendResult result = send(run);
        EXPECT_EQ(m_fake.requests("PUT", kPuts).size(), 1U) << c.answer.body;
        if (c.stop) {
            ASSERT_EQ(result.kind, BulkSendResult::Kind::Stop) << c.answer.body;
            EXPECT_EQ(result.stop.api.kind, *c.stop) << c.answer.body;
            continue;
        }
        ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer) << c.answer.body;
        EXPECT_EQ(m_sink.file_events().back(), (FileEvent{"files/a.pdf", FileEventKind::SendFailed, c.failure}));
    }
    EXPECT_TRUE(m_sleeps.empty());
}

TEST_F(Sending, AFileThatShrinksWhileSentFailsAloneAndIsNotRetried) {
    std::string big(64 << 20, 'z');
    m_folder.write("files/big.bin", big);
    big.clear();
    UploadRun& run = make_run(R"([{"source_id":"S","file_path":"files/big.bin","preview_pdf_path":"images/c.png"}])");
    const fs::path big_path = m_folder.path() / "files" / "big.bin";
    m_fake.on_put_bytes(1 << 20, [&](const test::FakeRequest&) { fs::resize_file(big_path, 1 << 20); });
    BulkSendResult result = send(run);
    ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer) << fmt_run_error(result.stop);
    const auto events = m_sink.file_events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[1].kind, FileEventKind::SendFailed);
    EXPECT_TRUE(events[1].message && events[1].message->starts_with("HTTP 0: the file ")) << *events[1].message;
    EXPECT_EQ(events[3], (FileEvent{"images/c.png", FileEventKind::Uploaded, {}}));
    EXPECT_TRUE(m_sleeps.empty());
}

TEST_F(Sending, ZipPartEntriesStreamAndADamagedOneFailsAlone) {
    const std::string data = test::pseudo_random_bytes(300'000, 5);
    const fs::path good = m_folder.path() / "good.zip";
    ASSERT_EQ(test::ZipBuilder().deflated("files/a.pdf", data).stored("images/c.png", "cover").write(good), "");
    const fs::path bad = m_folder.path() / "bad.zip";
    ASSERT_EQ(test::patch_zip_copy(good, bad, "files/a.pdf", test::ZipPatch{std::nullopt, 0x1234}), "");
    const std::string rows = R"([{"source_id":"Z","file_path":"files/a.pdf","preview_pdf_path":"images/c.png"}])";
    for (const fs::path& archive : {good, bad}) {
        m_fake.clear_log();
        m_sink.clear();
        format::ImportSet set = test::SetBuilder().files(test::index_zip_part(archive)).rows("resources", rows).build();
        const std::string source = "Z" + archive.stem().string();
        set.tables["resources"][0].cells["source_id"] = source;
        UploadRun run = new_upload_run(std::move(set), m_client, ProgressFile{}, m_sink);
        run.sleeper = m_sleeper;
        BulkSendResult result = send(run);
        ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer) << fmt_run_error(result.stop);
        const auto events = m_sink.file_events();
        ASSERT_EQ(events.size(), 4U);
        EXPECT_EQ(events[3], (FileEvent{"images/c.png", FileEventKind::Uploaded, {}}));
        if (archive == good) {
            EXPECT_EQ(events[1].kind, FileEventKind::Uploaded);
            EXPECT_EQ(m_fake.requests("PUT", kPuts).at(0).put_sha512, util::sha512_hex(data));
        } else {
            EXPECT_EQ(events[1].kind, FileEventKind::SendFailed);
            EXPECT_TRUE(events[1].message && events[1].message->starts_with("HTTP 0: the file could not be read ("))
                << events[1].message.value_or("");
            EXPECT_EQ(result.answer["slot_failures"][source].size(), 1U);
        }
    }
    EXPECT_TRUE(m_sleeps.empty());
}

TEST_F(Sending, ARejectedAnswerComesBackAsItIs) {
    UploadRun& run = make_run();
    m_fake.override_route("POST", kImports,
                          test::FakeAnswer(422, R"({"status":"rejected","slot_failures":{"x":["m"]},
                              "files":[{"path":"files/a.pdf","upload_path":"/stores/a/b"}],
                              "reviews_ignored":{"count":2,"reason":"r"}})"));
    BulkSendResult result = send(run);
    ASSERT_EQ(result.kind, BulkSendResult::Kind::Answer);
    EXPECT_EQ(result.answer["slot_failures"], json_of(R"({"x":["m"]})"));
    EXPECT_TRUE(m_sink.file_events().empty());
    EXPECT_EQ(run.ignored_reviews, (std::map<std::string, std::uint64_t>{{"r", 2}}));

    m_fake.clear_scripts();
    m_fake.override_route("POST", kImports, test::FakeAnswer(500, R"({"message":"down"})"), 1);
    BulkSendResult failed = send(run);
    ASSERT_EQ(failed.kind, BulkSendResult::Kind::ItemFailed);
    EXPECT_EQ(failed.failure, "HTTP 500: down");
}

TEST(SetFileNames, AreCollectedOnceInOrder) {
    EXPECT_EQ(collect_set_files(json_of(R"({"stores":[{"logo_path":"images/l.png","banner_path":"images/b.png"}],
        "resources":[{"previews":["images/c.png",3,"images/p.png"],"cover_path":"images/c.png","file_path":""}],
        "bundles":[{"cover_path":"images/l.png"}]})")),
              (std::vector<std::string>{"images/b.png", "images/l.png", "images/c.png", "images/p.png"}));
    EXPECT_TRUE(collect_set_files(json_of(R"({"resources":[{"title":"x"}]})")).empty());
}

}  // namespace
}  // namespace vd::upload
