#include "vd-core/upload/client.hpp"

#include "vd-core/util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vd::upload {

namespace {

constexpr std::size_t MESSAGE_LIMIT = 200;

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "send_api_request: only GET and JSON POST (%s)\n", what);
    std::abort();
}

// One JSON value with only JSON white space around it: a leading byte order mark is not
// white space, so such a body is not JSON.
std::optional<Json> parse_answer(std::string_view body) {
    util::JsonParseOptions options;
    options.refuse_bom = true;
    auto parsed = util::parse_json(body, options);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// util::is_blank without decoding a whole answer when it begins with a visible ASCII byte.
bool is_blank_body(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) {
        return true;
    }
    if (static_cast<unsigned char>(body[first]) < 0x80) {
        return false;
    }
    return util::is_blank(body.substr(first));
}

bool has_visible(const Json& value) { return value.is_string() && !util::is_blank(value.get_ref<const std::string&>()); }

// The message of an error body before it is made one line.
std::string raw_error_text(std::string_view body) {
    if (is_blank_body(body)) {
        return {};
    }
    if (auto parsed = parse_answer(body)) {
        return message_from_error_json(*parsed);
    }
    const std::string_view rest = util::trim(body);
    if (!rest.empty() && rest.front() == '<') {
        return {};  // an HTML page says nothing worth showing
    }
    // The body's own first line, even when it is blank.
    return std::string(util::trim(body.substr(0, body.find_first_of("\r\n"))));
}

}  // namespace

AcceptedStatuses::AcceptedStatuses(std::initializer_list<std::uint16_t> statuses) {
    if (statuses.size() < 1 || statuses.size() > 3) {
        std::fprintf(stderr, "AcceptedStatuses: 1 to 3 statuses\n");
        std::abort();
    }
    for (std::uint16_t status : statuses) {
        m_statuses[m_count++] = status;
    }
}

bool AcceptedStatuses::contains(std::uint16_t status) const {
    return std::find(m_statuses.begin(), m_statuses.begin() + static_cast<std::ptrdiff_t>(m_count), status) !=
           m_statuses.begin() + static_cast<std::ptrdiff_t>(m_count);
}

AgentSettings json_agent_settings() {
    AgentSettings s;
    s.request_limit = std::chrono::seconds(120);
    return s;
}

AgentSettings upload_agent_settings() { return AgentSettings{}; }

bool is_local_test_address(std::string_view base_url) { return is_loopback_http_address(base_url); }

ApiClient new_api_client(std::string_view base_url, std::string_view api_key) {
    return new_api_client(base_url, api_key, json_agent_settings(), upload_agent_settings());
}

ApiClient new_api_client(std::string_view base_url, std::string_view api_key, AgentSettings json_settings,
                         AgentSettings upload_settings) {
    const bool local = is_local_test_address(base_url);
    json_settings.allow_plain_http = local;
    upload_settings.allow_plain_http = local;
    std::string_view trimmed = base_url;
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    return ApiClient{std::string(trimmed), std::string(api_key), HttpAgent(std::move(json_settings)),
                     HttpAgent(std::move(upload_settings))};
}

Result<ApiAnswer, ApiError> send_api_request(const ApiClient& client, std::string_view method,
                                             std::string_view path, const std::optional<Json>& body,
                                             AcceptedStatuses accepted) {
    const std::string url = client.base_url + std::string(path);
    HttpHeaders headers{{std::string(API_KEY_HEADER), client.api_key}};
    Result<HttpAnswer, HttpFailure> sent = fail(HttpFailure{});
    if (method == "GET") {
        if (body) {
            misuse("GET with a body");
        }
        sent = client.json_agent.get(url, headers, JSON_BODY_LIMIT);
    } else if (method == "POST") {
        if (!body) {
            misuse("POST without a document");
        }
        headers.emplace_back("Content-Type", "application/json");
        sent = client.json_agent.post(url, headers, util::dump_compact(*body), JSON_BODY_LIMIT);
    } else {
        misuse("another method");
    }
    if (!sent) {
        return fail(ApiError::network(redact_api_key(sent.error().message, client.api_key)));
    }
    const HttpAnswer& answer = *sent;
    const bool readable = !answer.body_failed && util::is_valid_utf8(answer.body);
    return map_api_response(client.api_key, answer.status, readable ? std::string_view(answer.body) : std::string_view(),
                            accepted);
}

Result<ApiAnswer, ApiError> map_api_response(std::string_view api_key, std::uint16_t status, std::string_view body,
                                             AcceptedStatuses accepted) {
    if (status == 401 || status == 403) {
        return fail(ApiError::key_refused(status));
    }
    if (status == 410) {
        return fail(ApiError::switched_off(error_text_from_body(body, api_key)));
    }
    if (accepted.contains(status)) {
        if (is_blank_body(body)) {
            return ApiAnswer{status, std::nullopt};
        }
        auto parsed = parse_answer(body);
        if (!parsed) {
            return fail(ApiError::bad_answer("not JSON"));
        }
        return ApiAnswer{status, std::move(*parsed)};
    }
    return fail(ApiError::http(error_text_from_body(body, api_key), status));
}

Result<Json, ApiError> expect_json_object(const std::optional<Json>& body) {
    if (!body) {
        return fail(ApiError::bad_answer("empty body"));
    }
    if (!body->is_object()) {
        return fail(ApiError::bad_answer("expected a JSON object"));
    }
    return *body;
}

std::string error_text_from_body(std::string_view body) { return sanitize_message(raw_error_text(body)); }

std::string error_text_from_body(std::string_view body, std::string_view api_key) {
    return clean_api_text(raw_error_text(body), api_key);
}

std::string message_from_error_json(const Json& value) {
    if (value.is_object()) {
        for (const char* key : {"message", "error", "detail", "reason"}) {
            const auto it = value.find(key);
            if (it != value.end() && has_visible(*it)) {
                return it->get<std::string>();
            }
        }
        const auto listings = value.find("listings");
        if (listings != value.end() && listings->is_array()) {
            for (const Json& entry : *listings) {
                if (!entry.is_object()) {
                    continue;
                }
                const auto reason = entry.find("reason");
                if (reason != entry.end() && has_visible(*reason)) {
                    return reason->get<std::string>();
                }
            }
        }
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return util::dump_compact(value);
}

std::string sanitize_message(std::string_view text) {
    std::string line = util::one_line(text);
    if (util::char_length(line) <= MESSAGE_LIMIT) {
        return line;
    }
    std::string cut(util::trim(util::char_prefix(line, MESSAGE_LIMIT - 3)));
    cut += "...";
    return cut;
}

namespace {

std::string replace_every(std::string_view text, std::string_view key) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(key, from);
        if (at == std::string_view::npos) {
            break;
        }
        out.append(text.substr(from, at - from));
        out += "[redacted]";
        from = at + key.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

std::string redact_api_key(std::string_view text, std::string_view api_key) {
    if (api_key.empty()) {
        return std::string(text);
    }
    std::string out = replace_every(text, api_key);
    // A key pasted with blanks around it reaches the server without them, and the server
    // echoes it that way.
    const std::string_view bare = util::trim(api_key);
    if (!bare.empty() && bare.size() != api_key.size()) {
        out = replace_every(out, bare);
    }
    return out;
}

std::string clean_api_text(std::string_view text, std::string_view api_key) {
    return redact_api_key(sanitize_message(redact_api_key(text, api_key)), api_key);
}

std::string fmt_api_error(const ApiError& error) {
    switch (error.kind) {
        case ApiErrorKind::KeyRefused:
            return error.status == 401 ? "Veldramart did not recognise that API key."
                                       : "That API key is not allowed to upload. Uploading needs a Paid plan.";
        case ApiErrorKind::Http:
            if (error.message.empty()) {
                return "HTTP " + std::to_string(error.status);
            }
            return "HTTP " + std::to_string(error.status) + ": " + error.message;
        case ApiErrorKind::SwitchedOff:
            if (error.message.empty()) {
                return "Veldramart has switched this off for now.";
            }
            return "Veldramart has switched this off for now: " + error.message;
        case ApiErrorKind::Network:
            return "Could not reach Veldramart: " + error.message;
        case ApiErrorKind::BadAnswer:
            return "Veldramart sent an answer this app cannot read (" + error.message + ").";
    }
    return {};
}

bool probe_service_path(const ApiClient& client, std::string_view path) {
    const std::string url = client.base_url + std::string(path);
    auto answer = client.json_agent.get(url, {}, 0);
    return answer && answer->status == 400;
}

}  // namespace vd::upload
