#include "vd-core/upload/http_agent.hpp"

#include "vd-core/util/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vd::upload {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string first_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

bool has_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_blank_header_value(std::string_view value) {
    return value.find_first_not_of(" \t\v\f") == std::string_view::npos;
}

bool is_plain_http(std::string_view url) { return util::ascii_lower(url.substr(0, 8)) != "https://"; }

enum class Method : std::uint8_t { Get, Post, Put };

struct Transfer {
    HttpHeaders headers;
    std::size_t cap = 0;
    std::string body;
    bool over_cap = false;
    long head_status = 0;
    bool head_done = false;

    std::chrono::steady_clock::time_point last_move;
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    std::chrono::milliseconds no_progress_limit{0};
    bool stalled = false;

    int requests_sent = 0;
    bool resend_stopped = false;

    const BodyReader* reader = nullptr;
    std::uint64_t length = 0;  // announced
    std::uint64_t sent = 0;
    bool reader_failed = false;
    const char* reader_problem = "";
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->cap) {
        t->over_cap = true;
        return 0;  // curl stops with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Header bytes move too, though curl's progress counts only body bytes.
    t->last_move = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + (line[i] - '0');
                if (status > 999) {
                    break;
                }
            }
        }
        t->head_status = status;
        t->head_done = false;  // a proxy's CONNECT answer may have come first
        t->headers.clear();
    } else if ((line == "\r\n" || line == "\n") && t->head_status >= 200) {
        t->head_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_move = now;
        return 0;
    }
    if (now - t->last_move >= t->no_progress_limit) {
        t->stalled = true;
        return 1;  // curl stops with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

// curl sends a request again, unasked, when a reused connection closed before any answer
// byte; the first peer may have acted on it (a store created twice), so that counts as a
// lost connection instead.
int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (++t->requests_sent > 1) {
        t->resend_stopped = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Never more than announced, and an early end is a failure rather than a peer left
    // waiting for the rest.
    const std::uint64_t remaining = t->length - t->sent;
    if (remaining == 0) {
        return 0;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
    const auto got = (*t->reader)(buffer, want);
    if (!got || *got > want) {
        t->reader_failed = true;
        t->reader_problem = "the request body could not be read";
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        t->reader_failed = true;
        t->reader_problem = "the request body ended before its announced length";
        return CURL_READFUNC_ABORT;
    }
    t->sent += *got;
    return *got;
}

std::string describe_limit(std::chrono::milliseconds limit) {
    char text[64];
    if (limit.count() % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lld seconds", static_cast<long long>(limit.count() / 1000));
    } else {
        std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(limit.count()));
    }
    return text;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            return false;
        }
        list = next;
        return true;
    }
};

}  // namespace

struct HttpAgent::Impl {
    AgentSettings settings;
    std::string proxy;
    std::string no_proxy;
    mutable std::mutex mutex;
    mutable std::vector<CURL*> idle;

    ~Impl() {
        for (CURL* handle : idle) {
            curl_easy_cleanup(handle);
        }
    }

    CURL* take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) const {
        std::lock_guard lock(mutex);
        if (idle.size() < 4) {
            idle.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

    Result<HttpAnswer, HttpFailure> run(Method method, std::string_view url, const HttpHeaders& headers,
                                        std::string_view post_body, std::uint64_t length,
                                        const BodyReader* reader, std::size_t cap) const;
};

Result<HttpAnswer, HttpFailure> HttpAgent::Impl::run(Method method, std::string_view url,
                                                     const HttpHeaders& headers, std::string_view post_body,
                                                     std::uint64_t length, const BodyReader* reader,
                                                     std::size_t cap) const {
    using Kind = HttpFailure::Kind;
    if (url.find('\0') != std::string_view::npos) {
        return fail(HttpFailure{Kind::BadRequest, "the address holds a NUL byte"});
    }
    HeaderList list;
    HeaderList connect_to;
    for (const std::string& entry : settings.connect_to) {
        if (!connect_to.add(entry)) {
            return fail(HttpFailure{Kind::BadRequest, "out of memory"});
        }
    }
    for (const auto& [name, value] : headers) {
        if (has_line_break_or_nul(name) || has_line_break_or_nul(value)) {
            return fail(HttpFailure{Kind::BadRequest, "a request header holds a line break"});
        }
        // "Name;" is curl's form for a header sent with an empty value; curl drops a
        // "Name: " line whose value is only blanks, so such a value goes the same way.
        if (!list.add(is_blank_header_value(value) ? name + ";" : name + ": " + value)) {
            return fail(HttpFailure{Kind::BadRequest, "out of memory"});
        }
    }
    // An empty Expect switches off 100-continue, which would stall each upload on a peer
    // that never answers it.
    if (!list.add("Expect:")) {
        return fail(HttpFailure{Kind::BadRequest, "out of memory"});
    }

    CURL* handle = take();
    if (handle == nullptr) {
        return fail(HttpFailure{Kind::Transport, "the HTTP client could not start"});
    }
    curl_easy_reset(handle);

    Transfer t;
    t.cap = cap;
    t.no_progress_limit = settings.no_progress_limit;
    t.last_move = std::chrono::steady_clock::now();
    t.reader = reader;
    t.length = length;
    char error[CURL_ERROR_SIZE] = {0};
    const std::string url_text(url);

    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, settings.allow_plain_http ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Always set both, so curl's own environment rules (by scheme, lower case only for
    // http) never apply.
    const bool proxy_allowed = !is_plain_http(url) || is_loopback_http_address(proxy);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy_allowed ? proxy.c_str() : "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
    if (settings.request_limit) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_limit->count()));
    }
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &t);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
    }
    if (connect_to.list != nullptr) {
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.list);
    }

    switch (method) {
        case Method::Get:
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body.empty() ? "" : post_body.data());
            break;
        case Method::Put:
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(handle, CURLOPT_READDATA, &t);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
            break;
    }

    const CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect);
    std::string redirect_url = redirect != nullptr ? std::string(redirect) : std::string();
    // The handle goes back to the pool without our buffers and callbacks pointing at the stack.
    curl_easy_reset(handle);
    give_back(handle);

    if (rc == CURLE_OK) {
        return HttpAnswer{static_cast<std::uint16_t>(status), std::move(t.body), false, {}, std::move(t.headers),
                          std::move(redirect_url)};
    }
    if (t.reader_failed) {
        return fail(HttpFailure{Kind::BodySource, t.reader_problem});
    }
    if (t.resend_stopped) {
        return fail(HttpFailure{Kind::Transport, "the connection closed before an answer came"});
    }
    if (t.stalled) {
        return fail(HttpFailure{Kind::TimedOut,
                                "Operation timed out: no data moved for " + describe_limit(settings.no_progress_limit)});
    }
    std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        return fail(HttpFailure{Kind::TimedOut, std::move(message)});
    }
    if (t.head_done && status >= 200) {
        // The answer's head arrived, then its body could not be read whole.
        std::string problem = t.over_cap ? "the answer is larger than " + std::to_string(cap) + " bytes" : message;
        return HttpAnswer{static_cast<std::uint16_t>(status), std::string(), true, std::move(problem),
                          std::move(t.headers), std::move(redirect_url)};
    }
    return fail(HttpFailure{Kind::Transport, std::move(message)});
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    const std::string wanted = util::ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (util::ascii_lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

bool is_loopback_http_address(std::string_view address) {
    constexpr std::size_t prefix_length = 16;
    if (address.size() < prefix_length) {
        return false;
    }
    const std::string_view prefix = address.substr(0, prefix_length);
    if (prefix != "http://127.0.0.1" && prefix != "http://localhost") {
        return false;
    }
    const std::string_view rest = address.substr(prefix_length);
    if (!rest.empty() && rest.front() != ':' && rest.front() != '/') {
        return false;  // "http://localhost.elsewhere.example"
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    return authority.find('@') == std::string_view::npos;
}

HttpAgent::HttpAgent(AgentSettings settings) : m_impl(std::make_unique<Impl>()) {
    init_curl_once();
    m_impl->settings = std::move(settings);
    m_impl->proxy = first_env({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
    m_impl->no_proxy = first_env({"NO_PROXY", "no_proxy"});
}

HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

const AgentSettings& HttpAgent::settings() const { return m_impl->settings; }
const std::string& HttpAgent::proxy() const { return m_impl->proxy; }
const std::string& HttpAgent::no_proxy() const { return m_impl->no_proxy; }

Result<HttpAnswer, HttpFailure> HttpAgent::get(std::string_view url, const HttpHeaders& headers,
                                               std::size_t body_cap) const {
    return m_impl->run(Method::Get, url, headers, {}, 0, nullptr, body_cap);
}

Result<HttpAnswer, HttpFailure> HttpAgent::post(std::string_view url, const HttpHeaders& headers,
                                                std::string_view body, std::size_t body_cap) const {
    return m_impl->run(Method::Post, url, headers, body, 0, nullptr, body_cap);
}

Result<HttpAnswer, HttpFailure> HttpAgent::put(std::string_view url, const HttpHeaders& headers,
                                               std::uint64_t length, const BodyReader& reader,
                                               std::size_t body_cap) const {
    return m_impl->run(Method::Put, url, headers, {}, length, &reader, body_cap);
}

}  // namespace vd::upload
