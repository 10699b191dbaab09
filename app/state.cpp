#include "app/state.hpp"

namespace vd::app {

void on_close_requested(AppState& state, std::string_view /*window_label*/, WindowEvent event) {
    if (event == WindowEvent::close_requested) {
        state.paused->store(true, std::memory_order_seq_cst);
    }
}

}  // namespace vd::app
