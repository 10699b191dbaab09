#include "app/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace vd::app {

namespace {

class FdHold final : public KeepAwakeHold {
public:
    explicit FdHold(int fd) : m_fd(fd) {}
    ~FdHold() override { ::close(m_fd); }
    FdHold(const FdHold&) = delete;
    FdHold& operator=(const FdHold&) = delete;

private:
    int m_fd;
};

class CountedHold final : public KeepAwakeHold {
public:
    explicit CountedHold(std::atomic<std::size_t>& releases) : m_releases(releases) {}
    ~CountedHold() override { m_releases.fetch_add(1); }
    CountedHold(const CountedHold&) = delete;
    CountedHold& operator=(const CountedHold&) = delete;

private:
    std::atomic<std::size_t>& m_releases;
};

constexpr int INHIBIT_TIMEOUT_MS = 5000;

}  // namespace

std::unique_ptr<KeepAwakeHold> Login1KeepAwake::hold() {
    GError* error = nullptr;
    // A connection of its own, not GIO's shared one: that one is cached with the address it
    // first saw and ends the process when the bus closes it.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    GUnixFDList* fds = nullptr;
    GVariant* answer = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", "Veldramart Uploader", "Uploading your products to Veldramart", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, INHIBIT_TIMEOUT_MS, nullptr, &fds, nullptr, &error);
    (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (answer == nullptr) {
        g_clear_error(&error);
        if (fds != nullptr) g_object_unref(fds);
        return nullptr;
    }
    gint32 index = -1;
    g_variant_get(answer, "(h)", &index);
    g_variant_unref(answer);
    int lock = -1;
    if (fds != nullptr) {
        // Stolen, not duplicated: a copy left in the list would keep the lock past the release.
        gint count = 0;
        gint* stolen = g_unix_fd_list_steal_fds(fds, &count);
        g_object_unref(fds);
        for (gint i = 0; i < count; ++i) {
            if (i == index) {
                lock = stolen[i];
            } else {
                ::close(stolen[i]);
            }
        }
        g_free(stolen);
    }
    if (lock < 0) return nullptr;
    return std::make_unique<FdHold>(lock);
}

std::unique_ptr<KeepAwakeHold> FakeKeepAwake::hold() {
    if (refuse.load()) return nullptr;
    holds.fetch_add(1);
    return std::make_unique<CountedHold>(releases);
}

}  // namespace vd::app
