#include "app/shell/shell.hpp"

#include "app/password_store_libsecret.hpp"
#include "app/upload_thread.hpp"
#ifdef VD_E2E
#include "tests/support/fake_browser.hpp"
#include "vd-core/stores/store_http.hpp"
#endif
#include "vd-core/util/files.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace vd::embedded {
extern const std::string_view shell_page_bridge;
}

namespace vd::app::shell {

namespace {

// The end-to-end twin waits and retries 100 times fast; the program keeps real time.
std::shared_ptr<const vd::app::UploadSeams> upload_seams() {
#ifdef VD_E2E
    static const auto seams = vd::app::fast_upload_seams(100);
    return seams;
#else
    return vd::app::system_upload_seams();
#endif
}

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
constexpr std::string_view WINDOW_LABEL = "main";

[[noreturn]] void fatal(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    _exit(101);
}

// Texts handed to WebKit's C API: no NUL inside, valid UTF-8.
std::string c_text(std::string_view text) {
    std::string out = util::repair_utf8(text);
    for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
        out.replace(at, 1, "\xEF\xBF\xBD");
    }
    return out;
}

std::string json_text(std::string_view text) {
    return util::dump_compact(Json(std::string(text)));
}

}  // namespace

class Shell;

// The connect commands' opener: the window's opener scope, then the default browser, asked
// on the main thread while the calling pool thread waits for that step alone.
class ShellLinkOpener final : public LinkOpener {
public:
    ShellLinkOpener(MainQueue& queue, const config::PermissionSet& permissions)
        : m_queue(queue), m_permissions(permissions) {}

    Result<void, std::string> open(std::string_view url) override {
        if (!m_permissions.opener_allows(url)) {
            return fail(fmt::format("Not allowed to open url {}", url));
        }
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answered = done->get_future();
        m_queue.post([done, uri = c_text(url)] {
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
                done->set_value(std::nullopt);
            } else {
                done->set_value(std::string(error != nullptr ? error->message : "The link could not be opened."));
                g_clear_error(&error);
            }
        });
        try {
            if (auto error = answered.get()) {
                return fail(std::move(*error));
            }
            return {};
        } catch (const std::future_error&) {
            // The main loop dropped the job (the program is ending).
            return fail(std::string("The link could not be opened."));
        }
    }

private:
    MainQueue& m_queue;
    const config::PermissionSet& m_permissions;
};

#ifdef VD_E2E
// The twin's browser: the same scope, then a GET of the page on a thread of its own that
// follows one redirect to 127.0.0.1, returning at once as a real browser launch does.
class FetchingOpener final : public LinkOpener {
public:
    explicit FetchingOpener(const config::PermissionSet& permissions) : m_permissions(permissions) {}

    Result<void, std::string> open(std::string_view url) override {
        if (!m_permissions.opener_allows(url)) {
            return fail(fmt::format("Not allowed to open url {}", url));
        }
        std::thread([page = std::string(url)] { (void)test::browser_open(page); }).detach();
        return {};
    }

private:
    const config::PermissionSet& m_permissions;
};
#endif

// Events from any thread: checked by EventSink::emit, then queued for the main thread.
class ShellEvents final : public EventSink {
public:
    ShellEvents(MainQueue& queue, Shell& shell) : m_queue(queue), m_shell(shell) {}

protected:
    Result<void, std::string> deliver(std::string_view name, std::string payload) override;

private:
    MainQueue& m_queue;
    Shell& m_shell;
};

class Shell {
public:
    Shell(const config::AppContext& context, AppState& state, TaskPool& pool, ShellOptions options)
        : m_context(context), m_state(state), m_pool(pool), m_options(options) {
        m_events = std::make_shared<ShellEvents>(m_queue, *this);
#ifdef VD_E2E
        if (!m_options.store_ca.empty() || !m_options.store_connect_to.empty()) {
            auto env = std::make_shared<stores::StoreReadEnv>(stores::release());
            env->ca_file = m_options.store_ca;
            env->connect_to = m_options.store_connect_to;
            m_store_reads = std::move(env);
        }
        if (m_options.fetch_browser) {
            m_opener = std::make_shared<FetchingOpener>(m_context.permissions);
            return;
        }
#endif
        m_opener = std::make_shared<ShellLinkOpener>(m_queue, m_context.permissions);
    }

    Result<void, std::string> build();
    void deliver_event(const std::string& name, const std::string& payload);
    void close_from_signal();
    MainQueue& queue() { return m_queue; }

private:
    bool showing_own_page() const;
    Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context);
    void handle_message(const std::string& text, const Reply& reply);
    void handle_feature(const std::string& key, const Json& args, const Reply& reply);
    void open_dialog(const Json& args, const Reply& reply);
    void open_url(const Json& args, const Reply& reply);

    void send_events();
    void deliver_answer(std::function<void()> answer);
    static void on_event_delivered(GObject* view, GAsyncResult* result, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

    const config::AppContext& m_context;
    AppState& m_state;
    TaskPool& m_pool;
    ShellOptions m_options;
    MainQueue m_queue;
    std::shared_ptr<ShellEvents> m_events;
    // The desktop's password store, opened at the first entry a command needs.
    std::shared_ptr<PasswordStore> m_passwords = std::make_shared<PasswordStore>(new_libsecret_store());
    std::shared_ptr<LinkOpener> m_opener;
    std::shared_ptr<const stores::StoreReadEnv> m_store_reads;  // null: the shipped one
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::map<std::int64_t, std::string> m_listeners;  // handler id -> event name
    std::map<std::string, std::size_t> m_listened;    // event name -> handlers
    // Events wait here while the page still runs a few earlier ones: a burst then reaches it
    // a few at a time, and its timers and painting go on in between. Answers queue behind
    // waiting events, so the page hears both in the order the program sent them.
    struct PageItem {
        std::string name;
        std::string payload;
        std::function<void()> answer;  // set for an answer, which is not counted
    };
    static constexpr std::size_t EVENTS_IN_PAGE = 256;
    std::deque<PageItem> m_event_backlog;
    std::size_t m_events_in_page = 0;
#ifdef VD_E2E
    std::size_t m_dialog_answers_taken = 0;
#endif
};

Result<void, std::string> ShellEvents::deliver(std::string_view name, std::string payload) {
    m_queue.post([shell = &m_shell, name = std::string(name), payload = std::move(payload)] {
        shell->deliver_event(name, payload);
    });
    return {};
}

bool Shell::showing_own_page() const {
    const char* uri = m_view != nullptr ? webkit_web_view_get_uri(m_view) : nullptr;
    if (uri == nullptr) {
        return false;
    }
    const std::string_view text(uri);
    return text.size() > ORIGIN.size() && text.starts_with(ORIGIN) && text[ORIGIN.size()] == '/';
}

Result<void, std::string> Shell::build() {
    const config::WindowConfig& window_config = m_context.config.windows.front();

    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    const std::string scheme(SCHEME);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Shell::on_scheme_request, this, nullptr);
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(embedded::shell_page_bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::vd", G_CALLBACK(&Shell::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vd", nullptr);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                          content, "is-controlled-by-automation", m_options.automation, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);

    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_javascript(settings, window_config.scripts_enabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(&Shell::on_script_dialog), this);
    if (m_options.automation) {
        // WebDriver ends its session by closing the view.
        g_signal_connect(m_view, "close", G_CALLBACK(&Shell::on_view_close), this);
    }

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, window_config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(window_config.width), static_cast<int>(window_config.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(window_config.min_width);
    hints.min_height = static_cast<int>(window_config.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, window_config.resizable);
    gtk_window_set_decorated(window, window_config.decorations);
    const config::Icon& icon = m_context.icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&Shell::on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(&Shell::on_destroy), this);

    m_context.assets->setup();
    const std::string url = fmt::format("{}/{}", ORIGIN, window_config.url);
    webkit_web_view_load_uri(m_view, url.c_str());
    gtk_widget_show_all(m_window);
    if (window_config.focus) {
        gtk_window_present(window);
    }
    return {};
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = config::serve_asset(*self->m_context.assets, path != nullptr ? path : "",
                                      self->m_context.config.content_security_policy);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = served->bytes.size();
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    if (served->policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Reply Shell::make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // The answer may come from any thread; WebKit and JSC are touched only on the main thread.
    return Reply([this, reply, context](Answer answer) {
        m_queue.post([this, reply, context, answer = std::move(answer)]() mutable {
            deliver_answer([reply, context, answer = std::move(answer)] {
                if (answer.ok) {
                    JSCValue* value = jsc_value_new_string(context, c_text(answer.text).c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                } else {
                    webkit_script_message_reply_return_error_message(reply, c_text(answer.text).c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    });
}

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    Reply answer = self->make_reply(reply, jsc_value_get_context(value));
    if (!self->showing_own_page()) {
        answer.reject("This page may not call the program.");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer.reject("The bridge takes a message as JSON text.");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    try {
        self->handle_message(message, answer);
    } catch (const std::exception& e) {
        answer.reject(fmt::format("The bridge failed: {}", e.what()));
    } catch (...) {
        answer.reject("The bridge failed.");
    }
    return TRUE;
}

void Shell::handle_message(const std::string& text, const Reply& reply) {
    auto parsed = util::parse_json(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        reply.reject("The bridge takes a message with a command name.");
        return;
    }
    Call call{(*parsed)["cmd"].get<std::string>(), Json::object(), AppHandle{m_events, m_passwords, {}, m_opener, upload_seams(), m_store_reads}, reply};
    if (parsed->contains("args")) {
        call.args = std::move((*parsed)["args"]);
    }
    if (call.name.starts_with("plugin:")) {
        handle_feature(call.name, call.args, reply);
        return;
    }
#ifdef VD_E2E
    if (call.name == "e2e_pid") {
        reply.resolve(std::to_string(::getpid()));
        return;
    }
    if (call.name == "e2e_emit" || call.name == "e2e_emit_many") {
        // e2e_emit_many sends its payloads from one task, back to back, so they keep their order.
        start_task(m_pool, reply, [events = m_events, command = call.name,
                                   args = std::move(call.args)]() -> Result<std::string, std::string> {
            const std::string name = VD_TRY(read_text_arg(args, command, "name"));
            Json one = Json::array({args.contains("payload") ? args["payload"] : Json(nullptr)});
            if (command == "e2e_emit_many" && !(args.contains("payloads") && args["payloads"].is_array())) {
                return fail(std::string("invalid args `payloads` for command `e2e_emit_many`: an array"));
            }
            for (const Json& payload : command == "e2e_emit" ? one : args["payloads"]) {
                auto sent = events->emit(name, util::dump_compact(payload));
                if (!sent) {
                    return fail(std::move(sent).error());
                }
            }
            return std::string("null");
        });
        return;
    }
#endif
    if (!dispatch_command(call, m_state, m_pool)) {
        reply.reject(command_not_found_text(call.name));
    }
}

void Shell::handle_feature(const std::string& key, const Json& args, const Reply& reply) {
    if (!m_context.permissions.allows(key, WINDOW_LABEL, showing_own_page())) {
        reply.reject(fmt::format("Not allowed: {}", key));
        return;
    }
    if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
        auto event = read_text_arg(args, key, "event");
        if (!event) {
            reply.reject(event.error());
            return;
        }
        if (!is_valid_event_name(*event)) {
            reply.reject(fmt::format("invalid args `event` for command `{}`: invalid event name {}", key,
                                     json_text(*event)));
            return;
        }
        const std::string id_key = key == "plugin:event|listen" ? "handler" : "eventId";
        if (!args.is_object() || !args.contains(id_key) || !args[id_key].is_number_integer()) {
            reply.reject(fmt::format("invalid args `{}` for command `{}`: {}", id_key, key,
                                     args.is_object() && args.contains(id_key)
                                         ? util::invalid_type_text(args[id_key], "an integer")
                                         : fmt::format("command {} missing required key {}", key, id_key)));
            return;
        }
        const auto id = args[id_key].get<std::int64_t>();
        if (key == "plugin:event|listen") {
            if (m_listeners.emplace(id, *event).second) {
                ++m_listened[*event];
            }
            reply.resolve(std::to_string(id));
        } else {
            const auto found = m_listeners.find(id);
            if (found != m_listeners.end()) {
                if (--m_listened[found->second] == 0) {
                    m_listened.erase(found->second);
                }
                m_listeners.erase(found);
            }
            reply.resolve("null");
        }
        return;
    }
    if (key == "plugin:dialog|open") {
        open_dialog(args, reply);
        return;
    }
    if (key == "plugin:opener|open_url") {
        open_url(args, reply);
        return;
    }
    if (key == "plugin:app|name") {
        reply.resolve(json_text(m_context.config.product_name));
        return;
    }
    if (key == "plugin:app|version") {
        reply.resolve(json_text(m_context.config.version));
        return;
    }
    reply.reject(fmt::format("Not available: {}", key));
}

namespace {

struct DialogRequest {
    Reply reply;
    GtkFileChooserNative* chooser = nullptr;
};

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(request->chooser));
        request->reply.resolve(file != nullptr ? json_text(file) : "null");
        g_free(file);
    } else {
        request->reply.resolve("null");
    }
    g_object_unref(request->chooser);
    delete request;
}

// "*." and the extension with every letter as [xX], other characters as [c]: a filter that
// ignores letter case and gives no character of the page a pattern meaning.
std::string extension_pattern(std::string_view extension) {
    std::string out = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) != 0) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else if (c == ']' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += '[';
            out += c;
            out += ']';
        }
    }
    return out;
}

}  // namespace

void Shell::open_dialog(const Json& args, const Reply& reply) {
    const std::string command = "plugin:dialog|open";
    auto bad = [&](std::string_view key, const Json& value, std::string_view expected) {
        reply.reject(fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                                 util::invalid_type_text(value, expected)));
    };
    const Json empty = Json::object();
    const Json& options = args.is_object() ? args : empty;
    bool directory = false;
    if (options.contains("directory") && !options["directory"].is_null()) {
        if (!options["directory"].is_boolean()) {
            bad("directory", options["directory"], "a boolean");
            return;
        }
        directory = options["directory"].get<bool>();
    }
    auto title = read_optional_text_arg(options, command, "title");
    auto start = read_optional_text_arg(options, command, "defaultPath");
    if (!title || !start) {
        reply.reject(!title ? title.error() : start.error());
        return;
    }
    if (options.contains("filters") && !options["filters"].is_null() && !options["filters"].is_array()) {
        bad("filters", options["filters"], "a sequence");
        return;
    }

#ifdef VD_E2E
    // WebDriver cannot reach a native file chooser: the twin answers from a file the test
    // wrote, one JSON line (a path or null) per dialog, and logs the options it was given.
    if (const char* answers = std::getenv("VD_E2E_DIALOG_ANSWERS"); answers != nullptr && *answers != '\0') {
        if (const char* log = std::getenv("VD_E2E_DIALOG_LOG"); log != nullptr && *log != '\0') {
            std::ofstream out(log, std::ios::app | std::ios::binary);
            out << util::dump_compact(options) << '\n';
        }
        const std::string text = util::read_whole_file(answers).value_or("");
        std::size_t at = 0;
        for (std::size_t skipped = 0; skipped < m_dialog_answers_taken && at < text.size(); ++skipped) {
            const std::size_t end = text.find('\n', at);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        ++m_dialog_answers_taken;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const auto answer = util::parse_json(std::string_view(text).substr(at, end - at));
        if (answer && (answer->is_string() || answer->is_null())) {
            reply.resolve(util::dump_compact(*answer));
        } else {
            reply.resolve("null");
        }
        return;
    }
#endif
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title->has_value() ? c_text(**title).c_str() : nullptr, GTK_WINDOW(m_window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(file_chooser, FALSE);
    gtk_file_chooser_set_local_only(file_chooser, TRUE);
    if (start->has_value()) {
        gtk_file_chooser_set_current_folder(file_chooser, (**start).c_str());
    }
    if (options.contains("filters") && options["filters"].is_array()) {
        for (const auto& filter : options["filters"]) {
            if (!filter.is_object()) {
                continue;
            }
            GtkFileFilter* file_filter = gtk_file_filter_new();
            if (filter.contains("name") && filter["name"].is_string()) {
                gtk_file_filter_set_name(file_filter, c_text(filter["name"].get<std::string>()).c_str());
            }
            if (filter.contains("extensions") && filter["extensions"].is_array()) {
                for (const auto& extension : filter["extensions"]) {
                    if (extension.is_string()) {
                        gtk_file_filter_add_pattern(
                            file_filter, c_text(extension_pattern(extension.get<std::string>())).c_str());
                    }
                }
            }
            gtk_file_chooser_add_filter(file_chooser, file_filter);  // takes the floating reference
        }
    }
    auto* request = new DialogRequest{reply, chooser};
    g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), request);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

namespace {

struct LaunchRequest {
    Reply reply;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<LaunchRequest*>(data);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        request->reply.resolve("null");
    } else {
        request->reply.reject(error != nullptr ? error->message : "The link could not be opened.");
        g_clear_error(&error);
    }
    delete request;
}

}  // namespace

void Shell::open_url(const Json& args, const Reply& reply) {
    auto url = read_text_arg(args, "plugin:opener|open_url", "url");
    if (!url) {
        reply.reject(url.error());
        return;
    }
    if (!m_context.permissions.opener_allows(*url)) {
        reply.reject(fmt::format("Not allowed to open url {}", *url));
        return;
    }
    g_app_info_launch_default_for_uri_async(c_text(*url).c_str(), nullptr, nullptr, &on_launched,
                                            new LaunchRequest{reply});
}

void Shell::deliver_event(const std::string& name, const std::string& payload) {
    if (m_view == nullptr || !m_listened.contains(name) || !showing_own_page()) {
        return;
    }
    m_event_backlog.push_back(PageItem{name, payload, {}});
    send_events();
}

void Shell::deliver_answer(std::function<void()> answer) {
    if (m_event_backlog.empty()) {
        answer();
        return;
    }
    m_event_backlog.push_back(PageItem{{}, {}, std::move(answer)});
}

void Shell::send_events() {
    if (m_view == nullptr || !showing_own_page()) {
        // Events are lost with the page, as its listeners are; answers still go back.
        std::deque<PageItem> backlog;
        backlog.swap(m_event_backlog);
        for (PageItem& item : backlog) {
            if (item.answer) item.answer();
        }
        return;
    }
    while (!m_event_backlog.empty()) {
        if (m_event_backlog.front().answer) {
            std::function<void()> answer = std::move(m_event_backlog.front().answer);
            m_event_backlog.pop_front();
            answer();
            continue;
        }
        if (m_events_in_page >= EVENTS_IN_PAGE) break;
        auto [name, payload, unused] = std::move(m_event_backlog.front());
        m_event_backlog.pop_front();
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "name", "s", name.c_str());
        g_variant_dict_insert(&arguments, "payload", "s", c_text(payload).c_str());
        ++m_events_in_page;
        webkit_web_view_call_async_javascript_function(m_view, "window.__vdDeliver(name, payload);", -1,
                                                       g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                       &Shell::on_event_delivered, this);
    }
}

void Shell::on_event_delivered(GObject* view, GAsyncResult* result, gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
        g_object_unref(value);
    }
    g_clear_error(&error);  // a page that went away loses the event
    --self->m_events_in_page;
    self->send_events();
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view text = uri != nullptr ? uri : "";
    const bool own = text.size() > ORIGIN.size() && text.starts_with(ORIGIN) && text[ORIGIN.size()] == '/';
    if (!own) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_pointer) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document has none of the old page's listeners.
        auto* self = static_cast<Shell*>(self_pointer);
        self->m_listeners.clear();
        self->m_listened.clear();
    }
}

namespace {

struct DialogAnswer {
    WebKitScriptDialog* dialog;
    bool confirm;
};

void on_message_response(GtkDialog* widget, gint response, gpointer data) {
    auto* answer = static_cast<DialogAnswer*>(data);
    if (answer->confirm) {
        webkit_script_dialog_confirm_set_confirmed(answer->dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(answer->dialog);
    webkit_script_dialog_unref(answer->dialog);
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(widget));
}

}  // namespace

gboolean Shell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (self->m_options.automation ||
        (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
        return FALSE;  // the web view's own handling
    }
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* widget = gtk_message_dialog_new(GTK_WINDOW(self->m_window), GTK_DIALOG_MODAL,
                                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(widget), self->m_context.config.product_name.c_str());
    webkit_script_dialog_ref(dialog);
    auto* answer = new DialogAnswer{dialog, confirm};
    g_signal_connect(widget, "response", G_CALLBACK(on_message_response), answer);
    gtk_widget_show(widget);
    return TRUE;
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    on_close_requested(self->m_state, WINDOW_LABEL, WindowEvent::close_requested);
    return FALSE;  // the close goes on
}

void Shell::on_destroy(GtkWidget*, gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    on_close_requested(self->m_state, WINDOW_LABEL, WindowEvent::destroyed);
    self->m_window = nullptr;
    self->m_view = nullptr;
    gtk_main_quit();
}

void Shell::on_view_close(WebKitWebView*, gpointer self_pointer) {
    auto* self = static_cast<Shell*>(self_pointer);
    if (self->m_window != nullptr) {
        gtk_widget_destroy(self->m_window);
    }
}

void Shell::close_from_signal() {
    on_close_requested(m_state, WINDOW_LABEL, WindowEvent::close_requested);
    gtk_main_quit();
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "veldramart-uploader-e2e");
    webkit_application_info_set_version(info, 0, 2, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_view), self);
}

WebKitWebView* Shell::on_automation_view(WebKitAutomationSession*, gpointer self_pointer) {
    return static_cast<Shell*>(self_pointer)->m_view;
}

namespace {

struct ContextBuild {
    std::optional<config::AppContext> slot;
    bool ok = false;
};

void* build_context(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    build->ok = config::build_app_context(config::embedded_assets(), build->slot).has_value();
    return nullptr;
}

gboolean on_stop_signal(gpointer shell) {
    static_cast<Shell*>(shell)->close_from_signal();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void run(const ShellOptions& options) {
    // Shell plugins (link opener, native dialogs) are parts of the Shell; state and the task
    // pool live until the process ends.
    auto* state = new AppState();
    auto* pool = new TaskPool();

    auto* build = new ContextBuild();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, &build_context, build);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
    }
    pthread_join(thread, nullptr);
    if (!build->ok || !build->slot) {
        fatal("the generated application context failed while it was being created");
    }
    const config::AppContext& context = *build->slot;

    if (!gtk_init_check(nullptr, nullptr)) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* named = wayland != nullptr && *wayland != '\0' ? wayland : x11;
        fatal(fmt::format("error while running the desktop application: {}",
                          named != nullptr && *named != '\0'
                              ? fmt::format("cannot open display {}", named)
                              : std::string("no display to open (DISPLAY and WAYLAND_DISPLAY are not set)")));
    }
    auto* shell = new Shell(context, *state, *pool, options);
    auto built = shell->build();
    if (!built) {
        fatal(fmt::format("error while running the desktop application: {}", built.error()));
    }
    g_unix_signal_add(SIGTERM, &on_stop_signal, shell);
    g_unix_signal_add(SIGINT, &on_stop_signal, shell);
    gtk_main();
    std::fflush(stdout);
    std::fflush(stderr);
    // A detached upload thread may still hold shared state: no static destructors.
    _exit(0);
}

}  // namespace vd::app::shell
