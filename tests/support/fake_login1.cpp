#include "tests/support/fake_login1.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace vd::test {

namespace {

constexpr const char* MANAGER_XML =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

}  // namespace

struct FakeLogin1::Impl {
    mutable std::mutex mutex;
    std::vector<InhibitCall> calls;
    std::vector<int> read_ends;
    std::string address;
    std::string error;
    std::filesystem::path folder;
    pid_t daemon = -1;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (g_strcmp0(method, "Inhibit") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
            return;
        }
        const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        {
            std::lock_guard lock(impl->mutex);
            impl->calls.push_back({what, who, why, mode});
            impl->read_ends.push_back(fds[0]);
        }
        GUnixFDList* list = g_unix_fd_list_new();
        gint index = g_unix_fd_list_append(list, fds[1], nullptr);
        ::close(fds[1]);  // the list holds its own copy
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
    }

    void serve(std::promise<void>& ready) {
        g_main_context_push_thread_default(context);
        GError* err = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(MANAGER_XML, &err) : nullptr;
        if (node != nullptr) {
            static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                              nullptr, &err);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                &err);
            if (owned != nullptr) g_variant_unref(owned);
        }
        if (err != nullptr) {
            std::lock_guard lock(mutex);
            error = err->message;
            g_clear_error(&err);
        }
        ready.set_value();
        g_main_loop_run(loop);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

FakeLogin1::FakeLogin1() : m_impl(std::make_unique<Impl>()) {
    char folder[] = "/tmp/vd-login1-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        m_impl->error = "mkdtemp failed";
        return;
    }
    m_impl->folder = folder;
    const std::string socket = (m_impl->folder / "bus").string();
    const std::string listen = "--address=unix:path=" + socket;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), nullptr};
    if (::posix_spawnp(&m_impl->daemon, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        m_impl->error = "dbus-daemon could not be started";
        m_impl->daemon = -1;
        return;
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_impl->address = "unix:path=" + socket;
    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    m_impl->thread = std::thread([this, &ready] { m_impl->serve(ready); });
    started.wait();
    if (!m_impl->error.empty()) m_impl->address.clear();
}

FakeLogin1::~FakeLogin1() {
    if (m_impl->loop != nullptr) {
        g_main_loop_quit(m_impl->loop);
        g_main_context_wakeup(m_impl->context);
    }
    if (m_impl->thread.joinable()) m_impl->thread.join();
    if (m_impl->loop != nullptr) g_main_loop_unref(m_impl->loop);
    if (m_impl->context != nullptr) g_main_context_unref(m_impl->context);
    if (m_impl->daemon > 0) {
        ::kill(m_impl->daemon, SIGTERM);
        ::waitpid(m_impl->daemon, nullptr, 0);
    }
    for (int fd : m_impl->read_ends) ::close(fd);
    std::error_code ignored;
    if (!m_impl->folder.empty()) std::filesystem::remove_all(m_impl->folder, ignored);
}

std::string FakeLogin1::address() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->address;
}

std::string FakeLogin1::error() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->error;
}

std::vector<InhibitCall> FakeLogin1::calls() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

bool FakeLogin1::wait_released(std::size_t index, std::chrono::milliseconds limit) const {
    int fd = -1;
    {
        std::lock_guard lock(m_impl->mutex);
        if (index >= m_impl->read_ends.size()) return false;
        fd = m_impl->read_ends[index];
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

}  // namespace vd::test
