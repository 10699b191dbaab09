#include "app/dispatcher.hpp"

#include "app/account.hpp"
#include "app/connect_commands.hpp"
#include "app/sources_ready.hpp"
#include "app/store_sign_ins.hpp"
#include "app/commands.hpp"

#include <fmt/format.h>

#include <atomic>

namespace vd::app {

struct Reply::State {
    Sink sink;
    std::atomic<bool> answered{false};
    std::atomic<std::uint64_t> task{0};

    void answer(Answer a) {
        if (answered.exchange(true)) {
            return;
        }
        if (sink) {
            sink(std::move(a));
        }
    }

    ~State() {
        if (!answered.load()) {
            try {
                answer(Answer{false, fmt::format("task {} was cancelled", task.load())});
            } catch (...) {
                // Nothing more can be done for a call whose sink fails while it is dropped.
            }
        }
    }
};

Reply::Reply(Sink sink) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
}

void Reply::resolve(std::string json) const {
    m_state->answer(Answer{true, std::move(json)});
}

void Reply::reject(std::string message) const {
    m_state->answer(Answer{false, std::move(message)});
}

bool Reply::answered() const {
    return m_state->answered.load();
}

void Reply::set_task(std::uint64_t task) const {
    m_state->task.store(task);
}

namespace {

using K = ArgKind;

std::vector<CommandRow> build_table() {
    const auto main = Runs::main_thread;
    const auto task = Runs::task;
    return {
        {"sign_in", task, {{"apiKey", K::text}}, false, false},
        {"sign_out", main, {}, false, false},
        {"account", task, {}, false, false},
        {"sources_ready", task, {}, false, false},
        {"check_folder", task, {{"path", K::text}}, true, false},
        {"choose_subjects", task, {{"chosen", K::text_map}}, true, false},
        {"scan_folder", task, {{"path", K::text}, {"store", K::optional_text}}, false, true},
        {"save_folder", task, {{"draft", K::draft}}, false, true},
        {"build_folder", task, {{"draft", K::draft}}, true, true},
        {"picture", task, {{"root", K::text}, {"path", K::text}}, false, false},
        {"relative_path", main, {{"root", K::text}, {"path", K::text}}, false, false},
        {"shopify_connect", task, {{"shop", K::text}}, true, true},
        {"shopify_status", main, {}, false, false},
        {"shopify_cancel", main, {}, true, false},
        {"shopify_disconnect", main, {}, false, false},
        {"shopify_read", task, {{"files", K::text}, {"store", K::optional_text}}, false, true},
        {"shopify_reviews", task, {{"draft", K::draft}, {"path", K::text}}, false, true},
        {"etsy_connect", task, {}, true, true},
        {"etsy_status", main, {}, false, false},
        {"etsy_disconnect", main, {}, false, false},
        {"etsy_read", task, {{"files", K::text}, {"store", K::optional_text}}, false, true},
        {"etsy_read_csv", task, {{"csv", K::text}, {"files", K::text}, {"store", K::optional_text}}, false, true},
        {"subject_list", main, {}, false, false},
        {"reviews_gate", task, {}, true, false},
        {"agree", task, {{"typed", K::text}}, true, false},
        {"start_upload", main, {}, true, true},
        {"pause_upload", main, {}, true, false},
        {"is_uploading", main, {}, true, false},
    };
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) {
        return nullptr;
    }
    const auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

Result<void, std::string> check_args(const CommandRow& row, const Json& args) {
    for (const auto& spec : row.args) {
        switch (spec.kind) {
            case ArgKind::text:
                VD_TRY(read_text_arg(args, row.name, spec.key));
                break;
            case ArgKind::optional_text:
                VD_TRY(read_optional_text_arg(args, row.name, spec.key));
                break;
            case ArgKind::text_map:
                VD_TRY(read_text_map_arg(args, row.name, spec.key));
                break;
            case ArgKind::draft:
                break;
        }
    }
    return {};
}

bool takes_draft(const CommandRow& row) {
    for (const auto& spec : row.args) {
        if (spec.kind == ArgKind::draft) {
            return true;
        }
    }
    return false;
}

PasswordStore& passwords_of(const AppHandle& app) {
    static PasswordStore none(nullptr);
    return app.passwords ? *app.passwords : none;
}

// A command whose body is not in the program yet still reads its arguments first, so its
// argument errors are the real ones; a draft argument cannot be read yet.
class NoOpener final : public LinkOpener {
public:
    Result<void, std::string> open(std::string_view) override {
        return fail(std::string("no browser opener in this program"));
    }
};

ConnectEnv connect_env(const AppHandle& app) {
    static NoOpener none;
    return ConnectEnv{app.opener ? *app.opener : static_cast<LinkOpener&>(none), {}};
}

Result<std::string, std::string> run_row(const CommandRow& row, const Json& args, const AppHandle& app,
                                         AppState& state) {
    if (takes_draft(row)) {
        return fail(not_built_text(row.name));
    }
    auto checked = check_args(row, args);
    if (!checked) {
        return fail(std::move(checked).error());
    }
    if (row.name == "subject_list") {
        return subject_list();
    }
    if (row.name == "sign_in") {
        const std::string key = VD_TRY(read_text_arg(args, row.name, "apiKey"));
        return account_json(VD_TRY(sign_in(passwords_of(app), key)));
    }
    if (row.name == "sign_out") {
        VD_TRY(sign_out(passwords_of(app)));
        return std::string("null");
    }
    if (row.name == "account") {
        return account_json(account(passwords_of(app)));
    }
    if (row.name == "sources_ready") {
        return sources_ready_json(sources_ready());
    }
    if (row.name == "shopify_status") {
        return shopify_status_json(shopify_status(passwords_of(app)));
    }
    if (row.name == "etsy_status") {
        return etsy_status_json(etsy_status(passwords_of(app)));
    }
    if (row.name == "shopify_disconnect") {
        VD_TRY(shopify_disconnect(passwords_of(app)));
        return std::string("null");
    }
    if (row.name == "etsy_disconnect") {
        VD_TRY(etsy_disconnect(passwords_of(app)));
        return std::string("null");
    }
    if (row.name == "shopify_cancel") {
        shopify_cancel(*state.connect_cancel);
        return std::string("null");
    }
    if (row.name == "shopify_connect") {
        const std::string shop = VD_TRY(read_text_arg(args, row.name, "shop"));
        const std::string domain =
            VD_TRY(shopify_connect(passwords_of(app), *state.connect_cancel, connect_env(app), shop));
        return util::dump_compact(Json(domain));
    }
    if (row.name == "etsy_connect") {
        VD_TRY(etsy_connect(passwords_of(app), *state.connect_cancel, connect_env(app)));
        return std::string("null");
    }
    return fail(not_built_text(row.name));
}

}  // namespace

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = build_table();
    return table;
}

const CommandRow* find_command(std::string_view name) {
    for (const auto& row : command_table()) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

std::string not_built_text(std::string_view name) {
    return fmt::format("Command {} is not built yet", name);
}

Result<std::string, std::string> read_text_arg(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr) {
        return fail(missing_key(command, key));
    }
    if (!value->is_string()) {
        return fail(invalid_args(command, key, util::invalid_type_text(*value, "a string")));
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>, std::string> read_optional_text_arg(const Json& args, std::string_view command,
                                                                       std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>{};
    }
    if (!value->is_string()) {
        return fail(invalid_args(command, key, util::invalid_type_text(*value, "a string")));
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::map<std::string, std::string>, std::string> read_text_map_arg(const Json& args, std::string_view command,
                                                                         std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr) {
        return fail(missing_key(command, key));
    }
    if (!value->is_object()) {
        return fail(invalid_args(command, key, util::invalid_type_text(*value, "a map")));
    }
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : value->items()) {
        if (!text.is_string()) {
            return fail(invalid_args(command, key, util::invalid_type_text(text, "a string")));
        }
        out[name] = text.get<std::string>();
    }
    return out;
}

void run_guarded(std::uint64_t task, const Reply& reply, const Body& body) noexcept {
    try {
        try {
            auto result = body();
            if (result) {
                reply.resolve(std::move(*result));
            } else {
                reply.reject(std::move(result).error());
            }
        } catch (const std::exception& e) {
            reply.reject(fmt::format("task {} panicked with message {}", task,
                                     util::dump_compact(Json(std::string(e.what())))));
        } catch (...) {
            reply.reject(fmt::format("task {} panicked", task));
        }
    } catch (...) {
        // Out of memory while writing the failure text: the reply answers when it is dropped.
    }
}

void start_task(TaskPool& pool, Reply reply, Body body) {
    const std::uint64_t task = pool.next_task_id();
    reply.set_task(task);
    // When no thread can run it, the job and its reply are dropped: "task {n} was cancelled".
    (void)pool.submit([task, reply = std::move(reply), body = std::move(body)] { run_guarded(task, reply, body); });
}

bool dispatch_command(Call& call, AppState& state, TaskPool& pool) {
    const CommandRow* row = find_command(call.name);
    if (row == nullptr) {
        return false;
    }
    if (row->runs == Runs::main_thread) {
        const std::uint64_t task = pool.next_task_id();
        call.reply.set_task(task);
        run_guarded(task, call.reply, [row, &call, &state] { return run_row(*row, call.args, call.app, state); });
        return true;
    }
    start_task(pool, call.reply,
               [row, args = std::move(call.args), app = call.app, &state] { return run_row(*row, args, app, state); });
    return true;
}

}  // namespace vd::app
