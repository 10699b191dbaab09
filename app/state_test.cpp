#include "app/state.hpp"

#include <gtest/gtest.h>

namespace vd::app {
namespace {

TEST(AppState, StartsWithNothingCheckedAndReviewsAllowed) {
    AppState state;
    EXPECT_FALSE(state.checked_folder->folder.has_value());
    EXPECT_FALSE(state.paused->load());
    EXPECT_FALSE(state.upload_running->load());
    EXPECT_FALSE(state.connect_cancel->load());
    EXPECT_TRUE(state.reviews_allowed.get());
}

TEST(AppState, OnlyACloseRequestSetsPaused) {
    AppState state;
    for (const auto event : {WindowEvent::resized, WindowEvent::moved, WindowEvent::focused,
                             WindowEvent::theme_changed, WindowEvent::drag_drop, WindowEvent::destroyed}) {
        on_close_requested(state, "main", event);
    }
    EXPECT_FALSE(state.paused->load());
    EXPECT_FALSE(state.upload_running->load());
    EXPECT_FALSE(state.connect_cancel->load());
    EXPECT_TRUE(state.reviews_allowed.get());

    on_close_requested(state, "main", WindowEvent::close_requested);
    EXPECT_TRUE(state.paused->load());
    on_close_requested(state, "main", WindowEvent::close_requested);
    EXPECT_TRUE(state.paused->load());
}

}  // namespace
}  // namespace vd::app
