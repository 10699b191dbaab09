// File: app/password_store.hpp
// The desktop's password store as the commands see it. `SecretStore` is the small interface
// every backend implements (the Secret Service adapter in password_store_libsecret.hpp, the
// in-memory `MemorySecretStore` for tests). `PasswordStore` is one run's store: it opens its
// backend once, at the first entry anyone needs, bounded in time, and remembers a failure
// with its text, so that every later use in the run fails the same way without trying again.
// `password_entry` opens one entry under the program's service name.
//
// Secrets never appear in an error text, a label or an attribute; error texts are the
// store's own descriptions, for the seller.
//
// Threads: every function may be called from any thread. The first `password_entry` opens
// the backend while the others wait for it. Backends must be safe to call from several
// threads at once; the store itself orders concurrent writes.
#pragma once

#include "vd-core/util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vd::app {

// The service name every entry of the program is filed under.
inline constexpr std::string_view PASSWORD_SERVICE = "com.veldramart.uploader";

// The longest the first opening may take before the store counts as not available.
inline constexpr std::chrono::milliseconds PASSWORD_STORE_OPEN_LIMIT{5000};

struct StoreError {
    enum class Kind : std::uint8_t { no_such_entry, other };
    Kind kind = Kind::other;
    std::string text;

    [[nodiscard]] static StoreError no_such_entry();
    [[nodiscard]] static StoreError other(std::string text) { return {Kind::other, std::move(text)}; }
    [[nodiscard]] bool is_no_such_entry() const { return kind == Kind::no_such_entry; }
    bool operator==(const StoreError&) const = default;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Connects to the store; an error holds its description. Called at most once per
    // `PasswordStore`, before any other member.
    [[nodiscard]] virtual Result<void, std::string> open() = 0;
    // The secret exactly as written, or no_such_entry, or another error.
    [[nodiscard]] virtual Result<std::string, StoreError> read(std::string_view service, std::string_view account) = 0;
    // Replaces any earlier secret of the entry.
    [[nodiscard]] virtual Result<void, StoreError> write(std::string_view service, std::string_view account,
                                                         std::string_view secret) = 0;
    // no_such_entry when there was nothing to delete.
    [[nodiscard]] virtual Result<void, StoreError> remove(std::string_view service, std::string_view account) = 0;
};

// One entry (service name and account name) of an opened store.
class PasswordEntry {
public:
    PasswordEntry(std::shared_ptr<SecretStore> store, std::string account)
        : m_store(std::move(store)), m_account(std::move(account)) {}

    [[nodiscard]] const std::string& account() const { return m_account; }
    [[nodiscard]] Result<std::string, StoreError> read() const;
    [[nodiscard]] Result<void, StoreError> write(std::string_view secret) const;
    [[nodiscard]] Result<void, StoreError> remove() const;

private:
    std::shared_ptr<SecretStore> m_store;
    std::string m_account;
};

class PasswordStore {
public:
    explicit PasswordStore(std::shared_ptr<SecretStore> backend,
                           std::chrono::milliseconds open_limit = PASSWORD_STORE_OPEN_LIMIT);
    PasswordStore(const PasswordStore&) = delete;
    PasswordStore& operator=(const PasswordStore&) = delete;

    // The opened backend, or the text of the run's one failed opening. An opening that does
    // not end within the limit fails; it is left to finish on its own thread and its result
    // is dropped.
    [[nodiscard]] Result<std::shared_ptr<SecretStore>, std::string> opened();

private:
    void open_now();

    std::shared_ptr<SecretStore> m_backend;
    std::chrono::milliseconds m_open_limit;
    std::once_flag m_once;
    std::optional<std::string> m_open_error;
};

// Opens the entry `account` under PASSWORD_SERVICE (opening the store first when this is
// the run's first entry).
[[nodiscard]] Result<PasswordEntry, std::string> password_entry(PasswordStore& store, std::string_view account);

// A store in memory, for tests. Each operation can be made to fail with a given text, and
// the opening can be held until released.
class MemorySecretStore final : public SecretStore {
public:
    enum class Op : std::uint8_t { open, read, write, remove };

    // From now on `op` fails with `text` (nullopt: it works again).
    void set_failure(Op op, std::optional<std::string> text);
    // While held, `open` waits; releasing lets a waiting `open` go on.
    void hold_open(bool held);

    // What the store holds for (PASSWORD_SERVICE, account), bypassing the switches.
    [[nodiscard]] std::optional<std::string> peek(std::string_view account) const;
    void put(std::string_view account, std::string secret);
    // Calls of `open` so far, and those that have returned.
    [[nodiscard]] int open_calls() const;
    [[nodiscard]] int opens_returned() const;

    Result<void, std::string> open() override;
    Result<std::string, StoreError> read(std::string_view service, std::string_view account) override;
    Result<void, StoreError> write(std::string_view service, std::string_view account,
                                   std::string_view secret) override;
    Result<void, StoreError> remove(std::string_view service, std::string_view account) override;

private:
    [[nodiscard]] std::optional<std::string> failure_locked(Op op) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::map<std::pair<std::string, std::string>, std::string> m_entries;
    std::map<Op, std::string> m_failures;
    bool m_held = false;
    int m_open_calls = 0;
    int m_opens_returned = 0;
};

}  // namespace vd::app
