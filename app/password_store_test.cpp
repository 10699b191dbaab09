#include "app/password_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vd::app {
namespace {

using Op = MemorySecretStore::Op;

TEST(PasswordStore, EntriesReadWriteAndDeleteAndTellNoSuchEntryApart) {
    auto memory = std::make_shared<MemorySecretStore>();
    PasswordStore store(memory);
    auto entry = password_entry(store, "veldramart-api-key");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->read().error(), StoreError::no_such_entry());
    ASSERT_TRUE(entry->write(" a key\n"));
    EXPECT_EQ(*entry->read(), " a key\n");
    ASSERT_TRUE(entry->write("second"));
    EXPECT_EQ(memory->peek("veldramart-api-key"), "second");
    EXPECT_TRUE(entry->remove());
    EXPECT_TRUE(entry->remove().error().is_no_such_entry());

    memory->put("veldramart-api-key", "k");
    memory->set_failure(Op::read, "read broke");
    memory->set_failure(Op::remove, "remove broke");
    EXPECT_EQ(entry->read().error(), StoreError::other("read broke"));
    EXPECT_EQ(entry->remove().error(), StoreError::other("remove broke"));
    EXPECT_FALSE(entry->read().error().is_no_such_entry());
}

TEST(PasswordStore, AFailedFirstOpeningIsTheAnswerForTheWholeRun) {
    auto memory = std::make_shared<MemorySecretStore>();
    memory->set_failure(Op::open, "Cannot autolaunch D-Bus without X11 $DISPLAY");
    PasswordStore store(memory);
    EXPECT_EQ(password_entry(store, "veldramart-api-key").error(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
    memory->set_failure(Op::open, std::nullopt);  // the store appears meanwhile
    for (const char* account : {"veldramart-api-key", "shopify-sign-in", "etsy-sign-in"}) {
        EXPECT_EQ(password_entry(store, account).error(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
    EXPECT_EQ(memory->open_calls(), 1);
}

TEST(PasswordStore, ThreadsThatNeedAnEntryAtOnceWaitForTheOneOpening) {
    auto memory = std::make_shared<MemorySecretStore>();
    memory->hold_open(true);
    PasswordStore store(memory, std::chrono::minutes(5));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { ok += password_entry(store, "veldramart-api-key") ? 1 : 0; });
    }
    while (memory->open_calls() == 0) {
        std::this_thread::yield();
    }
    memory->hold_open(false);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(memory->open_calls(), 1);
}

TEST(PasswordStore, AnOpeningThatDoesNotEndInTimeCountsAsNotAvailable) {
    auto memory = std::make_shared<MemorySecretStore>();
    memory->hold_open(true);
    {
        PasswordStore store(memory, std::chrono::milliseconds(1));
        EXPECT_EQ(password_entry(store, "veldramart-api-key").error(), "The password store did not answer in time.");
        memory->hold_open(false);
        while (memory->opens_returned() == 0) {
            std::this_thread::yield();
        }
        // The late success changes nothing for this run.
        EXPECT_EQ(password_entry(store, "veldramart-api-key").error(), "The password store did not answer in time.");
    }
    EXPECT_EQ(memory->open_calls(), 1);
}

TEST(PasswordStore, WithoutABackendEveryEntryFails) {
    PasswordStore store(nullptr);
    EXPECT_EQ(password_entry(store, "veldramart-api-key").error(), "There is no password store in this program.");
}

}  // namespace
}  // namespace vd::app
