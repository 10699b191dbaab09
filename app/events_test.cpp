#include "app/events.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vd::app {
namespace {

class RecordingSink final : public EventSink {
public:
    std::vector<std::pair<std::string, std::string>> sent;
    bool refuse = false;

protected:
    Result<void, std::string> deliver(std::string_view name, std::string payload) override {
        if (refuse) {
            return fail(std::string("no page"));
        }
        sent.emplace_back(std::string(name), std::move(payload));
        return {};
    }
};

TEST(Events, UploadProgressMembersInOrderWithEmptyTexts) {
    UploadProgress progress{"uploading", "", 5, 10, 1, 2, ""};
    EXPECT_EQ(write_upload_progress(progress),
              R"({"phase":"uploading","file":"","done_bytes":5,"total_bytes":10,"done_files":1,"total_files":2,"message":""})");
    const auto max = std::numeric_limits<std::uint64_t>::max();
    progress = UploadProgress{"done", "files/a.pdf", max, max, 0, 0, "All done."};
    EXPECT_EQ(write_upload_progress(progress),
              R"({"phase":"done","file":"files/a.pdf","done_bytes":18446744073709551615,)"
              R"("total_bytes":18446744073709551615,"done_files":0,"total_files":0,"message":"All done."})");
}

TEST(Events, DoneBytesNeverPassTheTotal) {
    EXPECT_EQ(progress_done_bytes(90, 5, 100), 95u);
    EXPECT_EQ(progress_done_bytes(90, 20, 100), 100u);
    EXPECT_EQ(progress_done_bytes(120, 0, 100), 100u);
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(progress_done_bytes(max - 1, max, max), max);
}

TEST(Events, UploadFinishedOutcomes) {
    EXPECT_EQ(write_upload_finished(UploadFinished{"paused", "Paused.", std::nullopt}),
              R"({"phase":"paused","message":"Paused.","outcome":null})");

    UploadOutcome empty;
    EXPECT_EQ(write_upload_finished(UploadFinished{"done", "", empty}),
              R"({"phase":"done","message":"","outcome":{"parts":[],"failures":[],"notes":[],"stopped_at":null}})");

    UploadOutcome outcome;
    PartOutcome part{"shop-part-01", "failed", {}};
    part.summary["reviews"] = Tally{1, 0, 2};
    part.summary["bundles"] = Tally{0, 3, 0};
    part.summary["resources"] = Tally{4, 5, 6};
    outcome.parts.push_back(part);
    outcome.parts.push_back(PartOutcome{"shop-part-02", "skipped", {}});
    outcome.failures = {"row 3: \"title\" is empty"};
    outcome.notes = {"note"};
    outcome.stopped_at = "shop-part-01";
    EXPECT_EQ(write_upload_finished(UploadFinished{"failed", "Some items failed.", outcome}),
              R"({"phase":"failed","message":"Some items failed.","outcome":{"parts":[{"name":"shop-part-01",)"
              R"("status":"failed","summary":{"bundles":{"created":0,"skipped":3,"failed":0},)"
              R"("resources":{"created":4,"skipped":5,"failed":6},"reviews":{"created":1,"skipped":0,"failed":2}}},)"
              R"({"name":"shop-part-02","status":"skipped","summary":{}}],)"
              R"("failures":["row 3: \"title\" is empty"],"notes":["note"],"stopped_at":"shop-part-01"}})");
}

TEST(Events, LogLinesAreOneEscapedString) {
    EXPECT_EQ(write_log_line("say \"hi\" \\ back\nnext\x1f end \xc3\xa9\xe2\x80\xa8"),
              "\"say \\\"hi\\\" \\\\ back\\nnext\\u001f end \xc3\xa9\xe2\x80\xa8\"");
    EXPECT_EQ(write_log_line("\b\f\r\t"), R"("\b\f\r\t")");
    // Invalid UTF-8 is replaced, never thrown over.
    EXPECT_EQ(write_log_line("bad \xff\xfe byte"), "\"bad \xef\xbf\xbd\xef\xbf\xbd byte\"");
    UploadProgress progress;
    progress.file = "\xc3";
    EXPECT_NO_THROW((void)write_upload_progress(progress));
}

TEST(Events, ReadProgressGoesOutUnderItsName) {
    RecordingSink sink;
    EXPECT_TRUE(emit_read_progress(sink, "etsy-progress", Progress{"pictures", 1, 3}).has_value());
    report_etsy_progress(sink, "files", 333);
    report_shopify_progress(sink, "products", 25);
    ASSERT_EQ(sink.sent.size(), 3u);
    EXPECT_EQ(sink.sent[0], (std::pair<std::string, std::string>{"etsy-progress", R"({"step":"pictures","done":1,"total":3})"}));
    EXPECT_EQ(sink.sent[1], (std::pair<std::string, std::string>{"etsy-progress", R"({"step":"files","done":333,"total":0})"}));
    EXPECT_EQ(sink.sent[2], (std::pair<std::string, std::string>{"shopify-progress", R"({"step":"products","done":25,"total":0})"}));

    sink.refuse = true;
    EXPECT_FALSE(emit_read_progress(sink, "etsy-progress", Progress{"reviews", 4, 0}).has_value());
    report_etsy_progress(sink, "listings", 0);  // dropped without a word
    EXPECT_EQ(sink.sent.size(), 3u);
}

TEST(Events, NamesAreCheckedBeforeDelivery) {
    RecordingSink sink;
    for (const char* name : {"upload-progress", "upload-finished", "upload-log", "etsy-progress", "shopify-progress",
                             "a/b:c_d-9"}) {
        EXPECT_TRUE(sink.emit(name, "null").has_value()) << name;
    }
    for (const char* name : {"", "bad name", "dot.name", "quote\"", "\xc3\xa9"}) {
        const auto sent = sink.emit(name, "null");
        ASSERT_FALSE(sent.has_value()) << name;
        EXPECT_TRUE(sent.error().starts_with("invalid event name ")) << sent.error();
    }
    EXPECT_EQ(sink.sent.size(), 6u);
}

}  // namespace
}  // namespace vd::app
