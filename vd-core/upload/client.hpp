// File: upload/client.hpp
// The one door to the marketplace's HTTP API. An `ApiClient` holds the base address, the
// seller's API key and two agents (JSON requests; streamed file uploads). Every answer
// becomes an `ApiAnswer` or an `ApiError` with a fixed user text. Texts from the marketplace
// are made one line and cut to 200 characters, and every text from the marketplace or the
// transport has the key replaced by "[redacted]" before anyone can show it.
//
// Plain HTTP is allowed only for a base address on this computer: one that begins with
// exactly "http://127.0.0.1" or "http://localhost", followed by its end, ":" or "/", with no
// "@" before the next "/" (so "http://localhost:1@elsewhere" cannot carry the key away).
//
// Threads: a client never changes after it is built and may be shared by reference.
#pragma once

#include "vd-core/upload/http_agent.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vd::upload {

inline constexpr std::string_view API_KEY_HEADER = "X-Veldramart-Api-Key";
inline constexpr std::size_t JSON_BODY_LIMIT = 67'108'864;  // 64 MiB

struct ApiClient {
    std::string base_url;  // trailing "/" removed
    std::string api_key;   // as given; may be empty
    HttpAgent json_agent;
    HttpAgent upload_agent;
};

struct ApiAnswer {
    std::uint16_t status = 0;
    std::optional<Json> body;  // absent for an empty or white-space body
};

enum class ApiErrorKind : std::uint8_t { KeyRefused, Http, SwitchedOff, Network, BadAnswer };

struct ApiError {
    ApiErrorKind kind = ApiErrorKind::Network;
    std::uint16_t status = 0;  // KeyRefused and Http
    std::string message;       // Http, SwitchedOff, Network and BadAnswer; already cleaned

    static ApiError key_refused(std::uint16_t status) { return {ApiErrorKind::KeyRefused, status, {}}; }
    static ApiError http(std::string message, std::uint16_t status) {
        return {ApiErrorKind::Http, status, std::move(message)};
    }
    static ApiError switched_off(std::string message) { return {ApiErrorKind::SwitchedOff, 0, std::move(message)}; }
    static ApiError network(std::string message) { return {ApiErrorKind::Network, 0, std::move(message)}; }
    static ApiError bad_answer(std::string message) { return {ApiErrorKind::BadAnswer, 0, std::move(message)}; }

    bool operator==(const ApiError&) const = default;
};

// The statuses a caller accepts as answers: 1 to 3 of them, written as a braced list
// ({200}, {200, 201, 422}). A copyable value, so tables of cases can hold one.
class AcceptedStatuses {
public:
    AcceptedStatuses(std::initializer_list<std::uint16_t> statuses);
    [[nodiscard]] bool contains(std::uint16_t status) const;
    [[nodiscard]] std::size_t size() const { return m_count; }

private:
    std::array<std::uint16_t, 3> m_statuses{};
    std::size_t m_count = 0;
};

// Settings of the two agents; tests lower the limits and build a client with them.
[[nodiscard]] AgentSettings json_agent_settings();
[[nodiscard]] AgentSettings upload_agent_settings();

// True when plain HTTP may be used for this base address (see the header comment).
[[nodiscard]] bool is_local_test_address(std::string_view base_url);

// Never fails. Proxies are read from the environment now.
[[nodiscard]] ApiClient new_api_client(std::string_view base_url, std::string_view api_key);
// The same with the agents' settings given (their plain-HTTP switch is overwritten by the
// local-address test).
[[nodiscard]] ApiClient new_api_client(std::string_view base_url, std::string_view api_key,
                                       AgentSettings json_settings, AgentSettings upload_settings);

// "GET" without a body or "POST" with a JSON document; `path` begins with "/". Anything
// else is a programming error and aborts. `accepted` holds 1 to 3 statuses.
[[nodiscard]] Result<ApiAnswer, ApiError> send_api_request(const ApiClient& client, std::string_view method,
                                                           std::string_view path, const std::optional<Json>& body,
                                                           AcceptedStatuses accepted);

// The status mapping of every marketplace answer.
[[nodiscard]] Result<ApiAnswer, ApiError> map_api_response(std::string_view api_key, std::uint16_t status,
                                                           std::string_view body,
                                                           AcceptedStatuses accepted);

// An absent body is BadAnswer "empty body"; a non-object is BadAnswer "expected a JSON object".
[[nodiscard]] Result<Json, ApiError> expect_json_object(const std::optional<Json>& body);

// The short message of an error answer, one line ("" when nothing is worth showing).
[[nodiscard]] std::string error_text_from_body(std::string_view body);
// The same, cleaned with `clean_api_text`: what callers show, with no piece of the key left
// at the cut.
[[nodiscard]] std::string error_text_from_body(std::string_view body, std::string_view api_key);

// The message carried by a JSON error document (not yet cleaned).
[[nodiscard]] std::string message_from_error_json(const Json& value);

// One line of at most 200 characters.
[[nodiscard]] std::string sanitize_message(std::string_view text);

// Every non-overlapping occurrence of `api_key` replaced by "[redacted]", then every occurrence
// of the key without its surrounding white space; an empty key changes nothing.
[[nodiscard]] std::string redact_api_key(std::string_view text, std::string_view api_key);

// The full clean-up of a marketplace text: redact, sanitize, redact again, so that a key
// lying across the 200-character cut leaves nothing behind.
[[nodiscard]] std::string clean_api_text(std::string_view text, std::string_view api_key);

// The user text of an error.
[[nodiscard]] std::string fmt_api_error(const ApiError& error);

// A bare GET without the key header; true only when answered with status 400.
[[nodiscard]] bool probe_service_path(const ApiClient& client, std::string_view path);

}  // namespace vd::upload
