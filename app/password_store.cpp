#include "app/password_store.hpp"

#include <exception>
#include <system_error>
#include <thread>

namespace vd::app {

namespace {

// What an opening that threw is reported as (a backend should not throw, but a failure to
// open must never end the program).
Result<void, std::string> open_guarded(SecretStore& backend) {
    try {
        return backend.open();
    } catch (const std::exception& e) {
        return fail(std::string("the password store could not be opened: ") + e.what());
    } catch (...) {
        return fail(std::string("the password store could not be opened"));
    }
}

}  // namespace

StoreError StoreError::no_such_entry() {
    return {Kind::no_such_entry, "No matching entry was found in the password store."};
}

Result<std::string, StoreError> PasswordEntry::read() const {
    return m_store->read(PASSWORD_SERVICE, m_account);
}

Result<void, StoreError> PasswordEntry::write(std::string_view secret) const {
    return m_store->write(PASSWORD_SERVICE, m_account, secret);
}

Result<void, StoreError> PasswordEntry::remove() const {
    return m_store->remove(PASSWORD_SERVICE, m_account);
}

PasswordStore::PasswordStore(std::shared_ptr<SecretStore> backend, std::chrono::milliseconds open_limit)
    : m_backend(std::move(backend)), m_open_limit(open_limit) {}

void PasswordStore::open_now() {
    if (!m_backend) {
        m_open_error = "There is no password store in this program.";
        return;
    }
    // The opening runs on a thread of its own so that a store that never answers (a bus
    // started on demand, a prompt) cannot hold the caller; the thread keeps what it uses.
    struct Opening {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        Result<void, std::string> result;
    };
    auto opening = std::make_shared<Opening>();
    try {
        std::thread([opening, backend = m_backend] {
            auto result = open_guarded(*backend);
            std::lock_guard lock(opening->mutex);
            opening->result = std::move(result);
            opening->done = true;
            opening->done_changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: open here, unbounded.
        auto result = open_guarded(*m_backend);
        if (!result) {
            m_open_error = std::move(result).error();
        }
        return;
    }
    std::unique_lock lock(opening->mutex);
    if (!opening->done_changed.wait_for(lock, m_open_limit, [&] { return opening->done; })) {
        m_open_error = "The password store did not answer in time.";
        return;
    }
    if (!opening->result) {
        m_open_error = opening->result.error();
    }
}

Result<std::shared_ptr<SecretStore>, std::string> PasswordStore::opened() {
    std::call_once(m_once, [this] { open_now(); });
    if (m_open_error) {
        return fail(*m_open_error);
    }
    return m_backend;
}

Result<PasswordEntry, std::string> password_entry(PasswordStore& store, std::string_view account) {
    auto backend = VD_TRY(store.opened());
    return PasswordEntry(std::move(backend), std::string(account));
}

// ---- MemorySecretStore

void MemorySecretStore::set_failure(Op op, std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    if (text) {
        m_failures[op] = std::move(*text);
    } else {
        m_failures.erase(op);
    }
}

void MemorySecretStore::hold_open(bool held) {
    std::lock_guard lock(m_mutex);
    m_held = held;
    m_released.notify_all();
}

std::optional<std::string> MemorySecretStore::peek(std::string_view account) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find({std::string(PASSWORD_SERVICE), std::string(account)});
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MemorySecretStore::put(std::string_view account, std::string secret) {
    std::lock_guard lock(m_mutex);
    m_entries[{std::string(PASSWORD_SERVICE), std::string(account)}] = std::move(secret);
}

int MemorySecretStore::open_calls() const {
    std::lock_guard lock(m_mutex);
    return m_open_calls;
}

int MemorySecretStore::opens_returned() const {
    std::lock_guard lock(m_mutex);
    return m_opens_returned;
}

std::optional<std::string> MemorySecretStore::failure_locked(Op op) const {
    const auto it = m_failures.find(op);
    if (it == m_failures.end()) {
        return std::nullopt;
    }
    return it->second;
}

Result<void, std::string> MemorySecretStore::open() {
    std::unique_lock lock(m_mutex);
    ++m_open_calls;
    m_released.wait(lock, [this] { return !m_held; });
    ++m_opens_returned;
    if (auto text = failure_locked(Op::open)) {
        return fail(std::move(*text));
    }
    return {};
}

Result<std::string, StoreError> MemorySecretStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(m_mutex);
    if (auto text = failure_locked(Op::read)) {
        return fail(StoreError::other(std::move(*text)));
    }
    const auto it = m_entries.find({std::string(service), std::string(account)});
    if (it == m_entries.end()) {
        return fail(StoreError::no_such_entry());
    }
    return it->second;
}

Result<void, StoreError> MemorySecretStore::write(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
    std::lock_guard lock(m_mutex);
    if (auto text = failure_locked(Op::write)) {
        return fail(StoreError::other(std::move(*text)));
    }
    m_entries[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

Result<void, StoreError> MemorySecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(m_mutex);
    if (auto text = failure_locked(Op::remove)) {
        return fail(StoreError::other(std::move(*text)));
    }
    if (m_entries.erase({std::string(service), std::string(account)}) == 0) {
        return fail(StoreError::no_such_entry());
    }
    return {};
}

}  // namespace vd::app
