#include "app/dispatcher.hpp"

#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vd::app {
namespace {

// Collects the answers of replies; waits for them across threads.
class Answers {
public:
    Reply reply() {
        return Reply([this](Answer answer) {
            std::lock_guard lock(m_mutex);
            m_answers.push_back(std::move(answer));
            m_threads.push_back(std::this_thread::get_id());
            m_changed.notify_all();
        });
    }
    // The first `count` answers, once they are there.
    std::vector<Answer> wait(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_answers.size() >= count; });
        return m_answers;
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_answers.size();
    }
    std::thread::id thread(std::size_t i) {
        std::lock_guard lock(m_mutex);
        return m_threads.at(i);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers;
    std::vector<std::thread::id> m_threads;
};

class DispatcherTest : public ::testing::Test {
protected:
    // Answer of one call with these arguments, waited for.
    Answer call(std::string_view name, Json args = Json::object()) {
        Answers answers;
        Call c{std::string(name), std::move(args), AppHandle{}, answers.reply()};
        EXPECT_TRUE(dispatch_command(c, m_state, m_pool)) << name;
        c = Call{"", Json::object(), AppHandle{}, Reply(nullptr)};  // drop the call's copy
        return answers.wait(1).front();
    }

    AppState m_state;
    TaskPool m_pool;
};

TEST_F(DispatcherTest, NamesMatchByteForByte) {
    for (const std::string name : {"Check_folder", "check_folder ", " check_folder", "xcheck_folder", "check_folderx",
                                   "", "SUBJECT_LIST"}) {
        Answers answers;
        Call c{name, Json::object(), AppHandle{}, answers.reply()};
        EXPECT_FALSE(dispatch_command(c, m_state, m_pool)) << name;
        EXPECT_EQ(answers.count(), 0u);
        EXPECT_EQ(c.name, name);
        c.reply.reject(command_not_found_text(c.name));
        EXPECT_EQ(answers.wait(1).front().text, "Command " + name + " not found");
    }
}

TEST_F(DispatcherTest, ElevenRowsAnswerInsideTheCallSeventeenFromThePool) {
    ASSERT_EQ(command_table().size(), 28u);
    std::size_t inline_rows = 0;
    std::size_t pool_rows = 0;
    for (const auto& row : command_table()) {
        Answers answers;
        Call c{std::string(row.name), Json::object(), AppHandle{}, answers.reply()};
        ASSERT_TRUE(dispatch_command(c, m_state, m_pool)) << row.name;
        const bool answered_inside = answers.count() == 1;
        c = Call{"", Json::object(), AppHandle{}, Reply(nullptr)};
        answers.wait(1);
        const bool on_this_thread = answers.thread(0) == std::this_thread::get_id();
        if (row.runs == Runs::main_thread) {
            EXPECT_TRUE(answered_inside) << row.name;
        }
        EXPECT_EQ(on_this_thread, row.runs == Runs::main_thread) << row.name;
        (row.runs == Runs::main_thread ? inline_rows : pool_rows) += 1;
    }
    EXPECT_EQ(inline_rows, 11u);
    EXPECT_EQ(pool_rows, 17u);
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyCommandAndMismatch) {
    const struct {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"check_folder", Json::object(),
         "invalid args `path` for command `check_folder`: command check_folder missing required key path"},
        {"check_folder", Json{{"path", nullptr}},
         "invalid args `path` for command `check_folder`: invalid type: null, expected a string"},
        {"check_folder", Json{{"path", true}},
         "invalid args `path` for command `check_folder`: invalid type: boolean `true`, expected a string"},
        {"scan_folder", Json{{"path", "/x"}, {"store", 5}},
         "invalid args `store` for command `scan_folder`: invalid type: integer `5`, expected a string"},
        {"scan_folder", Json{{"store", "s"}},
         "invalid args `path` for command `scan_folder`: command scan_folder missing required key path"},
        {"choose_subjects", Json{{"chosen", Json::array()}},
         "invalid args `chosen` for command `choose_subjects`: invalid type: sequence, expected a map"},
        {"choose_subjects", Json{{"chosen", Json{{"a", 1}}}},
         "invalid args `chosen` for command `choose_subjects`: invalid type: integer `1`, expected a string"},
        {"relative_path", Json{{"root", 1.5}, {"path", "p"}},
         "invalid args `root` for command `relative_path`: invalid type: floating point `1.5`, expected a string"},
        {"agree", Json{{"typed", Json{{"x", "y"}}}},
         "invalid args `typed` for command `agree`: invalid type: map, expected a string"},
        {"etsy_read_csv", Json{{"csv", "c"}},
         "invalid args `files` for command `etsy_read_csv`: command etsy_read_csv missing required key files"},
        {"check_folder", Json::array({"path"}),
         "invalid args `path` for command `check_folder`: command check_folder missing required key path"},
    };
    for (const auto& c : cases) {
        const Answer answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
    }
}

TEST_F(DispatcherTest, GoodArgumentsReachTheBody) {
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"scan_folder", Json{{"path", "/nonexistent-folder-x"}}, "That folder could not be opened."},
        {"scan_folder", Json{{"path", "/nonexistent-folder-x"}, {"store", nullptr}}, "That folder could not be opened."},
        {"check_folder", Json{{"path", "/nonexistent-folder-x"}, {"state", 5}}, "That folder could not be opened."},
        {"choose_subjects", Json{{"chosen", Json{{"a", "Math"}}}}, "Choose your folder again."},
        {"etsy_read", Json{{"files", "/nonexistent-folder-x"}}, "That folder could not be opened."},
    };
    for (const auto& c : cases) {
        const Answer answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
    }
    EXPECT_EQ(not_built_text("etsy_read"), "Command etsy_read is not built yet");
}

TEST_F(DispatcherTest, DraftArgumentsAreReadInTheTask) {
    const Json no_root = Json{{"store_name", ""}, {"default_price_cents", 0}, {"products", Json::array()},
                              {"skipped", Json::array()}};
    Json draft = no_root;
    draft["root"] = "/nonexistent-shop";
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"save_folder", Json::object(),
         "invalid args `draft` for command `save_folder`: command save_folder missing required key draft"},
        {"build_folder", Json{{"path", "/x"}},
         "invalid args `draft` for command `build_folder`: command build_folder missing required key draft"},
        {"save_folder", Json{{"draft", no_root}}, "invalid args `draft` for command `save_folder`: missing field `root`"},
        {"shopify_reviews", Json{{"draft", draft}},
         "invalid args `path` for command `shopify_reviews`: command shopify_reviews missing required key path"},
        {"shopify_reviews", Json{{"draft", draft}, {"path", "/nonexistent-shop/x.csv"}},
         "That reviews file could not be opened (No such file or directory (os error 2))."},
    };
    for (const auto& c : cases) {
        const Answer answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
    }
    const Answer relative = call("relative_path", Json{{"root", "/home/a/shop"}, {"path", "/home/a/shop/x/\"y\".png"}});
    EXPECT_TRUE(relative.ok);
    EXPECT_EQ(relative.text, R"("x/\"y\".png")");
}

TEST_F(DispatcherTest, SubjectListIsTheSameWhateverTheArguments) {
    const std::string golden =
        R"x(["Math","English Language Arts","Reading & Literacy","Science","Social Studies","History","Art",)x"
        R"x("Music","Drama & Stage Arts","Dance","Physical Education","Health & Wellness","World Languages",)x"
        R"x("English Language Learners (ELL/ESL)","Special Education","Early Childhood","Social-Emotional Learning",)x"
        R"x("Character Education","Bible & Religious Studies","Homeschool","Adult Education","Career Education",)x"
        R"x("Technical Education","Business Education","Technology & Computer Science","Thinking & Study Skills",)x"
        R"x("Test Prep","School Counseling","Classroom Management","Teacher Tools","Holidays & Seasonal"])x";
    EXPECT_EQ(subject_list(), golden);
    for (const Json& args : {Json::object(), Json{{"state", 1}}, Json(nullptr)}) {
        const Answer answer = call("subject_list", args);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.text, golden);
    }
}

TEST_F(DispatcherTest, StoreSignInRowsReachTheirBodies) {
    // Without a password store: not connected, and a disconnect says why.
    EXPECT_EQ(call("shopify_status").text, R"({"shop":null})");
    EXPECT_EQ(call("etsy_status").text, R"({"connected":false,"shop":null})");
    const Answer disconnected = call("etsy_disconnect");
    EXPECT_FALSE(disconnected.ok);
    EXPECT_TRUE(disconnected.text.starts_with("This computer's password store is not available: "));
    const Answer cancelled = call("shopify_cancel");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.text, "null");
    EXPECT_TRUE(m_state.connect_cancel->load());
    EXPECT_EQ(call("shopify_connect", Json{{"shop", "my_store"}}).text,
              "Type your Shopify store name, the part before .myshopify.com.");
    EXPECT_TRUE(m_state.connect_cancel->load());
    const Answer etsy = call("etsy_connect");
    EXPECT_FALSE(etsy.ok);
    EXPECT_FALSE(m_state.connect_cancel->load());
}

TEST(Reply, AnswersOnceAndRejectsWhenDropped) {
    Answers answers;
    {
        Reply reply = answers.reply();
        reply.resolve("1");
        reply.reject("second");
        reply.resolve("2");
    }
    {
        Reply reply = answers.reply();
        reply.set_task(7);
        Reply copy = reply;  // the last copy's end counts
    }
    const auto all = answers.wait(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].ok);
    EXPECT_EQ(all[0].text, "1");
    EXPECT_FALSE(all[1].ok);
    EXPECT_EQ(all[1].text, "task 7 was cancelled");
}

TEST(Tasks, AThrowingBodyIsAnsweredAsAPanic) {
    Answers answers;
    TaskPool pool;
    run_guarded(3, answers.reply(), []() -> Result<std::string, std::string> {
        throw std::runtime_error("bad \"thing\"\n");
    });
    run_guarded(4, answers.reply(), []() -> Result<std::string, std::string> { throw 5; });
    start_task(pool, answers.reply(), []() -> Result<std::string, std::string> {
        throw std::logic_error("in the pool");
    });
    const auto all = answers.wait(3);
    EXPECT_EQ(all[0].text, R"(task 3 panicked with message "bad \"thing\"\n")");
    EXPECT_EQ(all[1].text, "task 4 panicked");
    EXPECT_FALSE(all[2].ok);
    EXPECT_TRUE(all[2].text.ends_with(R"( panicked with message "in the pool")")) << all[2].text;
    EXPECT_TRUE(all[2].text.starts_with("task ")) << all[2].text;
}

TEST(Tasks, TwoTasksAwaitingEachOtherBothFinish) {
    Answers answers;
    TaskPool pool;
    std::promise<void> first_started;
    std::promise<void> second_started;
    auto first = first_started.get_future().share();
    auto second = second_started.get_future().share();
    start_task(pool, answers.reply(), [&first_started, second]() -> Result<std::string, std::string> {
        first_started.set_value();
        second.wait();
        return std::string("\"a\"");
    });
    start_task(pool, answers.reply(), [&second_started, first]() -> Result<std::string, std::string> {
        second_started.set_value();
        first.wait();
        return std::string("\"b\"");
    });
    const auto all = answers.wait(2);
    EXPECT_TRUE(all[0].ok);
    EXPECT_TRUE(all[1].ok);
    EXPECT_GE(pool.thread_count(), 2u);
}

TEST(Tasks, IdleThreadsEndAndThePoolStartsNewOnes) {
    Answers answers;
    TaskPool pool(std::chrono::milliseconds(1));
    start_task(pool, answers.reply(), [] { return Result<std::string, std::string>(std::string("1")); });
    answers.wait(1);
    while (pool.thread_count() != 0) {
        std::this_thread::yield();
    }
    start_task(pool, answers.reply(), [] { return Result<std::string, std::string>(std::string("2")); });
    const auto all = answers.wait(2);
    EXPECT_EQ(all[1].text, "2");
}

}  // namespace
}  // namespace vd::app
