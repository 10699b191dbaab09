// File: app/dispatcher.hpp
// The command dispatcher: the table of the 28 commands the web interface invokes (name,
// where it runs, argument keys and kinds), the argument readers with the bridge's error
// texts, the reply that answers a call exactly once, and `dispatch_command`.
//
// Thread rules: `dispatch_command` runs on the main thread; main-thread commands are answered
// inside it, the others become one task on the pool and are answered from there. A `Reply`
// may be answered from any thread; its sink is called at most once, from the answering thread
// (or from the thread that drops the last copy unanswered).
#pragma once

#include "app/app_data.hpp"
#include "app/events.hpp"
#include "app/link_opener.hpp"
#include "app/password_store.hpp"
#include "app/state.hpp"
#include "app/task_pool.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vd::stores {
struct StoreReadEnv;
}

namespace vd::app {

struct UploadSeams;

struct Answer {
    bool ok = false;
    std::string text;  // ok: the result as JSON text; otherwise the error text
};

class Reply {
public:
    using Sink = std::function<void(Answer)>;
    explicit Reply(Sink sink);

    // The first answer wins; later ones are ignored. A reply whose last copy goes unanswered
    // rejects with "task {n} was cancelled".
    void resolve(std::string json) const;
    void reject(std::string message) const;
    [[nodiscard]] bool answered() const;
    void set_task(std::uint64_t task) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The running program as the commands see it.
struct AppHandle {
    std::shared_ptr<EventSink> events;
    // The run's password store; without one, every entry is "not available".
    std::shared_ptr<PasswordStore> passwords;
    DataFolderLookup data_folder;  // empty: the system's
    // Opens the store connect pages in the browser; without one, opening fails.
    std::shared_ptr<LinkOpener> opener = nullptr;
    std::shared_ptr<const UploadSeams> upload;  // empty: the system's
    std::shared_ptr<const stores::StoreReadEnv> store_reads = nullptr;  // empty: stores::release()
};

struct Call {
    std::string name;
    Json args = Json::object();
    AppHandle app;
    Reply reply;
};

enum class Runs { main_thread, task };
enum class ArgKind { text, optional_text, text_map, draft };

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::text;
};

struct CommandRow {
    std::string_view name;
    Runs runs = Runs::task;
    std::vector<ArgSpec> args;
    bool uses_state = false;
    bool uses_app = false;
};

[[nodiscard]] const std::vector<CommandRow>& command_table();

// The row with exactly this name (byte for byte), or null.
[[nodiscard]] const CommandRow* find_command(std::string_view name);

[[nodiscard]] std::string command_not_found_text(std::string_view name);
[[nodiscard]] std::string not_built_text(std::string_view name);

// Argument readers. Errors are the bridge's "invalid args `{key}` for command `{command}`:
// {reason}" texts.
[[nodiscard]] Result<std::string, std::string> read_text_arg(const Json& args, std::string_view command,
                                                             std::string_view key);
[[nodiscard]] Result<std::optional<std::string>, std::string> read_optional_text_arg(const Json& args,
                                                                                     std::string_view command,
                                                                                     std::string_view key);
[[nodiscard]] Result<std::map<std::string, std::string>, std::string> read_text_map_arg(const Json& args,
                                                                                       std::string_view command,
                                                                                       std::string_view key);

// The draft under `draft`; a missing key is the bridge's wrapped text.
[[nodiscard]] Result<drafts::FolderDraft, std::string> read_draft_arg(const Json& args, std::string_view command);

using Body = std::function<Result<std::string, std::string>()>;

// Runs `body` and answers `reply` with its result; a body that throws answers "task {n}
// panicked with message {what() as a JSON string}" (or "task {n} panicked").
void run_guarded(std::uint64_t task, const Reply& reply, const Body& body) noexcept;

// Starts one task on the pool that runs `body` guarded and answers `reply`.
void start_task(TaskPool& pool, Reply reply, Body body);

// Matches the call's name against the table. A command is answered (now, or later by its
// task) and true is answered; an unknown name answers false and leaves `call` untouched, for
// the bridge to reject with command_not_found_text. `state` and `pool` outlive every task.
[[nodiscard]] bool dispatch_command(Call& call, AppState& state, TaskPool& pool);

}  // namespace vd::app
