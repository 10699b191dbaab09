/*
 * Turns a named call with JSON arguments into one run of a command and at most one answer.
 * dispatch_command finds the command's row in a fixed table, takes a save ticket if the row needs
 * one, and runs run_row either at once or as a pool task. run_guarded then turns the result, the
 * error text or an exception into the reply. Copies of a Reply share one State, which accepts the
 * first answer and reports a cancellation if the last copy goes without one.
 */
#include "app/dispatcher.hpp"

#include "app/account.hpp"
#include "app/connect_commands.hpp"
#include "app/sources_ready.hpp"
#include "app/store_sign_ins.hpp"
#include "app/commands.hpp"
#include "app/csv_commands.hpp"
#include "app/draft_commands.hpp"
#include "app/folder_commands.hpp"
#include "app/gate_commands.hpp"
#include "app/picture_commands.hpp"
#include "app/store_reads.hpp"
#include "app/upload_thread.hpp"

#include <fmt/format.h>

#include <atomic>

namespace vd::app {

// Shared by all copies of a Reply, which may sit on different threads, hence the atomics. The task
// number is used only in the cancellation text.
struct Reply::State {
    Sink sink;
    std::atomic<bool> answered{false};
    std::atomic<std::uint64_t> task{0};

    // The exchange lets exactly one caller through, even when two answer at the same moment; later
    // answers are dropped silently. The flag is set before the sink runs, so a sink that throws is
    // not called a second time.
    void answer(Answer a) {
        if (answered.exchange(true)) {
            return;
        }
        if (sink) {
            sink(std::move(a));
        }
    }

    // Runs when the last Reply copy goes. A job dropped before it ran, say task 7, is thus still
    // answered, with "task 7 was cancelled". An exception leaving a destructor would end the
    // program, so it is caught here.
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

// Has to come before the job can be dropped, or the cancellation text would name task 0.
void Reply::set_task(std::uint64_t task) const {
    m_state->task.store(task);
}

namespace {

using K = ArgKind;

// Each name needs a branch in run_row, or the call ends in the not-built text; a branch without a
// row here is never reached. The argument kinds must match the readers used in that branch, and
// their order decides which bad argument is reported first. Main-thread rows run inside
// dispatch_command and hold up its caller.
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

// For key path of picture this gives: invalid args `path` for command `picture`: command picture
// missing required key path.
std::string missing_key(std::string_view command, std::string_view key) {
    return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

// Gives null both for a missing key and for arguments that are not an object. A key holding JSON
// null is found. The pointer leads into args and is good only while args stays unchanged.
const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) {
        return nullptr;
    }
    const auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

// Reads each argument only for its error and throws the value away; run_row reads it again. Drafts
// are passed over because the commands that take one read it before this check would run.
Result<void, std::string> check_args(const CommandRow& row, const Json& args) {
    for (const auto& arg : row.args) {
        switch (arg.kind) {
            case ArgKind::text:
                VD_TRY(read_text_arg(args, row.name, arg.key));
                break;
            case ArgKind::optional_text:
                VD_TRY(read_optional_text_arg(args, row.name, arg.key));
                break;
            case ArgKind::text_map:
                VD_TRY(read_text_map_arg(args, row.name, arg.key));
                break;
            case ArgKind::draft:
                break;
        }
    }
    return {};
}

// Calls whose saves or stored checks must land in the page's order get a ticket on the main
// thread.
bool ticketed(const CommandRow& row) {
    // A command that uses context.ticket must be listed here, or it runs with ticket 0.
    return row.name == "check_folder" || row.name == "scan_folder" || row.name == "save_folder" ||
           row.name == "build_folder" || row.name == "shopify_reviews";
}

PasswordStore& passwords_of(const AppHandle& app) {
    static PasswordStore none(nullptr);
    return app.passwords ? *app.passwords : none;
}

EventSink& events_of(const AppHandle& app) {
    // Without a sink the events go nowhere; the command still runs.
    class Dropped final : public EventSink {
        Result<void, std::string> deliver(std::string_view, std::string) override { return {}; }
    };
    static Dropped none;
    return app.events ? *app.events : none;
}

// Holds what one run needs. The state is a reference, so AppState must outlive every task started
// with it, while the handle and the lookup are held by value.
struct RowContext {
    AppState& state;
    AppHandle app;
    DataFolderLookup data_folder;
    std::uint64_t ticket = 0;
    // Set for main-thread rows alone. It points at the caller's reply, which a pool task could
    // outlive.
    const Reply* reply = nullptr;
};

class NoOpener final : public LinkOpener {
public:
    Result<void, std::string> open(std::string_view) override {
        return fail(std::string("no browser opener in this program"));
    }
};

const stores::StoreReadEnv& store_env_of(const AppHandle& app) {
    static const stores::StoreReadEnv shipped = stores::release();
    return app.store_reads ? *app.store_reads : shipped;
}

ConnectEnv connect_env(const AppHandle& app) {
    static NoOpener none;
    return ConnectEnv{app.opener ? *app.opener : static_cast<LinkOpener&>(none), {}};
}

// A command whose body is not in the program yet still reads its arguments first, so its
// argument errors are the real ones.
Result<std::string, std::string> run_row(const CommandRow& row, const Json& args, RowContext& context) {
    const std::string_view name = row.name;
    const AppHandle& app = context.app;
    // These three skip check_args, so the draft is parsed once. A bad draft is therefore reported
    // before a bad path in shopify_reviews.
    if (name == "save_folder" || name == "build_folder" || name == "shopify_reviews") {
        const drafts::FolderDraft draft = VD_TRY(read_draft_arg(args, name));
        if (name == "save_folder") {
            return save_folder(context.data_folder, draft_save_gate(), context.ticket, draft);
        }
        if (name == "build_folder") {
            return build_folder(context.data_folder, draft_save_gate(), *context.state.checked_folder,
                                context.ticket, draft);
        }
        const std::string path = VD_TRY(read_text_arg(args, name, "path"));
        return shopify_reviews(context.data_folder, draft_save_gate(), context.ticket, draft, path);
    }
    // Past this check the arguments are known to read well, so the branches below may dereference
    // the readers' results directly. That holds only while key and kind agree with the table row.
    auto checked = check_args(row, args);
    if (!checked) {
        return fail(std::move(checked).error());
    }
    if (name == "subject_list") {
        return subject_list();
    }
    if (name == "check_folder") {
        return check_folder(*context.state.checked_folder, *read_text_arg(args, name, "path"), context.ticket);
    }
    if (name == "choose_subjects") {
        return choose_subjects(*context.state.checked_folder, *read_text_map_arg(args, name, "chosen"));
    }
    if (name == "scan_folder") {
        return scan_folder(context.data_folder, draft_save_gate(), context.ticket, *read_text_arg(args, name, "path"),
                           *read_optional_text_arg(args, name, "store"));
    }
    if (name == "shopify_read" || name == "etsy_read") {
        const StoreReadContext reads{passwords_of(app), util::system_clock(), events_of(app), context.data_folder,
                                     store_env_of(app)};
        const std::string files = *read_text_arg(args, name, "files");
        const auto store = *read_optional_text_arg(args, name, "store");
        return name == "shopify_read" ? shopify_read(reads, files, store) : etsy_read(reads, files, store);
    }
    if (name == "etsy_read_csv") {
        return etsy_read_csv(context.data_folder, events_of(app), store_env_of(app),
                             *read_text_arg(args, name, "csv"), *read_text_arg(args, name, "files"),
                             *read_optional_text_arg(args, name, "store"));
    }
    if (name == "reviews_gate" || name == "agree") {
        auto finding = name == "agree"
                           ? agree(passwords_of(app), *context.state.checked_folder, *read_text_arg(args, name, "typed"))
                           : reviews_gate(passwords_of(app), *context.state.checked_folder);
        if (!finding) return fail(std::move(finding).error());
        // The slot is unlocked again here: the flag's lock is never held with it.
        return write_gate(settle_gate(*finding, context.state.reviews_allowed));
    }
    if (name == "picture") {
        const std::string url = VD_TRY(picture(*read_text_arg(args, name, "root"), *read_text_arg(args, name, "path")));
        // An answer is JSON text, so a plain string has to be quoted and escaped first. Commands
        // with nothing to return answer null.
        return util::dump_compact(Json(url));
    }
    if (name == "relative_path") {
        return util::dump_compact(
            Json(relative_path(*read_text_arg(args, name, "root"), *read_text_arg(args, name, "path"))));
    }
    if (name == "sign_in") {
        const std::string key = VD_TRY(read_text_arg(args, name, "apiKey"));
        return account_json(VD_TRY(sign_in(passwords_of(app), key)));
    }
    if (name == "sign_out") {
        VD_TRY(sign_out(passwords_of(app)));
        return std::string("null");
    }
    if (name == "account") {
        return account_json(account(passwords_of(app)));
    }
    if (name == "sources_ready") {
        return sources_ready_json(sources_ready());
    }
    if (name == "shopify_status") {
        return shopify_status_json(shopify_status(passwords_of(app)));
    }
    if (name == "etsy_status") {
        return etsy_status_json(etsy_status(passwords_of(app)));
    }
    if (name == "shopify_disconnect") {
        VD_TRY(shopify_disconnect(passwords_of(app)));
        return std::string("null");
    }
    if (name == "etsy_disconnect") {
        VD_TRY(etsy_disconnect(passwords_of(app)));
        return std::string("null");
    }
    if (name == "shopify_cancel") {
        // Runs on the main thread while a connect may be waiting in a task. Both use the same
        // connect_cancel, which is how the request reaches it; etsy_connect is handed that object
        // too.
        shopify_cancel(*context.state.connect_cancel);
        return std::string("null");
    }
    if (name == "shopify_connect") {
        const std::string shop = VD_TRY(read_text_arg(args, name, "shop"));
        const std::string domain =
            VD_TRY(shopify_connect(passwords_of(app), *context.state.connect_cancel, connect_env(app), shop));
        return util::dump_compact(Json(domain));
    }
    if (name == "etsy_connect") {
        VD_TRY(etsy_connect(passwords_of(app), *context.state.connect_cancel, connect_env(app)));
        return std::string("null");
    }
    // Needs the reply itself, so the row must stay on the main thread; as a task it would have
    // none and fall through to the not-built text. If the reply is answered in there first, the
    // result returned here is ignored.
    if (name == "start_upload" && context.reply != nullptr) {
        return start_upload(context.state, app, passwords_of(app), *context.reply);
    }
    if (name == "pause_upload") {
        return pause_upload(context.state);
    }
    if (name == "is_uploading" && context.reply != nullptr) {
        return is_uploading(context.state, *context.reply);
    }
    return fail(not_built_text(name));
}

}  // namespace

// Built on first use and never changed, so row pointers from find_command stay good for the whole
// run, also inside tasks.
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

// An explicit null is a type error here, not a missing key. An empty string is accepted.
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

// A missing key and null both mean no value, while an empty string stays a value.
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

// The key is checked first so that a missing draft gets the same wording as other missing
// arguments.
Result<drafts::FolderDraft, std::string> read_draft_arg(const Json& args, std::string_view command) {
    if (member(args, "draft") == nullptr) {
        return fail(missing_key(command, "draft"));
    }
    return drafts::read_folder_draft_arg(args, command);
}

// One entry that is not text fails the whole map, and the message names the argument, not the
// entry. An empty object gives an empty map.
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

// Nothing may escape, since an exception leaving a noexcept function ends the program. The inner
// try turns a failure of the body into a rejection; the outer one covers a failure while that
// rejection is built or sent.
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
            // The exception text is written as a JSON string, so "boom" in task 3 reads: task 3
            // panicked with message "boom".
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

// Returns false for an unknown name and leaves the reply unanswered, so the caller has to deal
// with it. True means the command ran or was handed to the pool, not that it succeeded.
bool dispatch_command(Call& call, AppState& state, TaskPool& pool) {
    const CommandRow* row = find_command(call.name);
    if (row == nullptr) {
        return false;
    }
    // Taken before any task starts. Of two saves sent one after the other, the first gets the
    // earlier ticket even if the second's thread runs sooner.
    const std::uint64_t ticket = ticketed(*row) ? draft_save_gate().next_ticket() : 0;
    DataFolderLookup data_folder = call.app.data_folder ? call.app.data_folder : system_data_folder_lookup();
    if (row->runs == Runs::main_thread) {
        const std::uint64_t task = pool.next_task_id();
        call.reply.set_task(task);
        RowContext context{state, call.app, std::move(data_folder), ticket, &call.reply};
        // Capturing by reference works because run_guarded calls the body before it returns.
        run_guarded(task, call.reply, [row, &call, &context] { return run_row(*row, call.args, context); });
        return true;
    }
    // The task may outlive the call, so it takes the arguments by move and keeps its own context.
    // call.args must not be read after this.
    start_task(pool, call.reply,
               [row, args = std::move(call.args), context = RowContext{state, call.app, std::move(data_folder), ticket}]() mutable {
                   return run_row(*row, args, context);
               });
    return true;
}

}  // namespace vd::app
