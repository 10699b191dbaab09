#include "tests/support/local_server.hpp"

#include <chrono>

namespace vd::test {

LocalServer::LocalServer(httplib::Server& server) : m_server(server) {
    m_server.set_keep_alive_timeout(1);
    m_server.set_tcp_nodelay(true);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        m_port = -1;
        return;
    }
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // cpp-httplib's stop does nothing before its loop runs, which would leave join hanging.
    for (int i = 0; i < 5000 && !m_server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LocalServer::~LocalServer() {
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

}  // namespace vd::test
