#include "vd-core/stores/sign_in.hpp"

#include "vd-core/stores/json_values.hpp"
#include "vd-core/stores/review_texts.hpp"

#include "vd-core/util/digest.hpp"
#include "vd-core/util/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vd::stores {

namespace {

constexpr std::size_t FIRST_LINE_LIMIT = 8192;
constexpr std::size_t DRAIN_LIMIT = 65536;
constexpr std::chrono::seconds DRAIN_TIME{1};

std::string system_error_text(int error) {
    // strerror_r in its GNU form; thread-safe where strerror is not.
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

std::string for_etsy(std::string_view text) { return replace_every(text, "Shopify", "Etsy"); }

struct CodeText {
    std::string_view code;
    std::string_view text;
};

constexpr std::string_view SHOPIFY_OTHER_TEXT = "Shopify didn't connect. Try Connect Shopify again.";

constexpr std::array SHOPIFY_CODE_TEXTS = {
    CodeText{"refused", "Shopify didn't accept this sign-in. Try Connect Shopify again."},
    CodeText{"grant_refused", "Shopify didn't accept this sign-in. Try Connect Shopify again."},
    CodeText{"timeout", "We stopped waiting for Shopify. Try Connect Shopify again."},
    CodeText{"stopped", "Connecting to Shopify was stopped."},
    CodeText{"declined",
             "Shopify didn't connect because the store owner didn't approve it. Try again and choose Install."},
    CodeText{"unavailable", "Shopify couldn't be reached just now. Try again in a few minutes."},
    CodeText{"shopify_unavailable", "Shopify couldn't be reached just now. Try again in a few minutes."},
    CodeText{"reconnect_shopify", "Your Shopify sign-in has run out. Connect Shopify again."},
};

constexpr std::array ETSY_CODE_TEXTS = {
    CodeText{"refused", "Etsy didn't accept this sign-in. Try Connect Etsy again."},
    CodeText{"grant_refused", "Etsy didn't accept this sign-in. Try Connect Etsy again."},
    CodeText{"declined",
             "Etsy didn't connect because the request wasn't approved. Try again and choose Allow Access."},
    CodeText{"unavailable", "Etsy couldn't be reached just now. Try again in a few minutes."},
    CodeText{"etsy_unavailable", "Etsy couldn't be reached just now. Try again in a few minutes."},
    CodeText{"reconnect_etsy", "Your Etsy sign-in has run out. Connect Etsy again."},
    CodeText{"etsy_connect_not_configured", "Veldramart can't connect to Etsy right now. Try again later."},
};

template <std::size_t N>
std::optional<std::string_view> code_text(const std::array<CodeText, N>& table, std::string_view code) {
    for (const CodeText& entry : table) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return std::nullopt;
}

// Replaces every occurrence of a secret, and a start of it left at the end of a cut text
// ("...", or just the end), by "[redacted]".
std::string without_secret(std::string text, std::string_view secret) {
    // A secret of a few characters protects nothing, and replacing it would garble the text.
    constexpr std::size_t shortest_secret = 8;
    if (secret.size() < shortest_secret) {
        return text;
    }
    text = upload::redact_api_key(text, secret);
    std::string_view body = text;
    const bool cut = body.size() >= 3 && body.substr(body.size() - 3) == "...";
    if (cut) {
        body.remove_suffix(3);
    }
    constexpr std::size_t shortest = 4;  // shorter pieces are too likely to be chance
    for (std::size_t length = std::min(secret.size() - 1, body.size()); length >= shortest; --length) {
        if (body.substr(body.size() - length) == secret.substr(0, length)) {
            return std::string(body.substr(0, body.size() - length)) + "[redacted]" + (cut ? "..." : "");
        }
    }
    return text;
}

// The one place a redeem's failure becomes text: the grant and verifier never survive it.
std::string clean_redeem_text(std::string text, std::string_view grant, std::string_view verifier) {
    return without_secret(without_secret(std::move(text), grant), verifier);
}

std::optional<std::int64_t> expiry(const Json& answer, const char* key, std::int64_t now) {
    const auto it = answer.find(key);
    if (it == answer.end()) {
        return std::nullopt;
    }
    const auto lifetime = json_int64(*it);
    std::int64_t sum = 0;
    if (!lifetime || __builtin_add_overflow(now, *lifetime, &sum)) {
        return std::nullopt;
    }
    return sum;
}

std::optional<std::string> nonempty_text(const Json& answer, const char* key) {
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool is_loopback_peer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// Errors of accept that belong to one connection that failed in the queue, not to the
// listener: they are taken as "try the next one".
bool is_connection_error(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

using RealClock = std::chrono::steady_clock;

int poll_millis(RealClock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - RealClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Reads the request's first line: to the first line feed (kept), the end of the stream, or
// 8,192 bytes, all within `budget` of real time. None when the read failed or ran out of time.
std::optional<std::string> read_first_line(int socket, std::chrono::nanoseconds budget) {
    const auto until = RealClock::now() + std::chrono::duration_cast<RealClock::duration>(budget);
    std::string data(FIRST_LINE_LIMIT, '\0');
    std::size_t filled = 0;
    while (filled < FIRST_LINE_LIMIT) {
        const int wait_ms = poll_millis(until);
        if (wait_ms == 0) {
            return std::nullopt;
        }
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (ready == 0) {
            continue;  // the budget check above ends it
        }
        const ssize_t got = ::recv(socket, data.data() + filled, FIRST_LINE_LIMIT - filled, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        const auto* line_feed = static_cast<const char*>(std::memchr(data.data() + filled, '\n', static_cast<std::size_t>(got)));
        filled += static_cast<std::size_t>(got);
        if (line_feed != nullptr) {
            data.resize(static_cast<std::size_t>(line_feed - data.data()) + 1);
            return data;
        }
    }
    data.resize(filled);
    return data;
}

// Ends a served connection cleanly: closing with request bytes unread would reset it, and
// the browser might show an error in place of the page.
void close_connection(int socket) {
    ::shutdown(socket, SHUT_WR);
    const auto until = RealClock::now() + DRAIN_TIME;
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < DRAIN_LIMIT) {
        const int wait_ms = poll_millis(until);
        if (wait_ms == 0) {
            break;
        }
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = ::recv(socket, sink.data(), sink.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(got);
    }
    ::close(socket);
}

// The white-space-separated words of a line (at most the first `most`).
std::vector<std::string_view> first_words(std::string_view line, std::size_t most) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::optional<std::size_t> word_start;
    while (pos < line.size() && words.size() < most) {
        const std::size_t at = pos;
        const char32_t cp = util::decode_utf8(line, pos);
        if (util::is_white_space(cp)) {
            if (word_start) {
                words.push_back(line.substr(*word_start, at - *word_start));
                word_start.reset();
            }
        } else if (!word_start) {
            word_start = at;
        }
    }
    if (word_start && words.size() < most) {
        words.push_back(line.substr(*word_start));
    }
    return words;
}

// The target of an acceptable request line, or none.
std::optional<std::string_view> accepted_target(std::string_view line, std::string_view expected_path) {
    if (!util::is_valid_utf8(line)) {
        return std::nullopt;
    }
    const auto words = first_words(line, 2);
    if (words.size() < 2 || words[0] != "GET") {
        return std::nullopt;
    }
    const std::string_view target = words[1];
    if (target.substr(0, target.find('?')) != expected_path) {
        return std::nullopt;
    }
    return target;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- verifier and challenge

std::string challenge_of_verifier(std::string_view verifier) {
    const auto digest = util::sha256_bytes(verifier);
    return util::base64url_encode(std::span<const unsigned char>(digest.data(), digest.size()));
}

Result<SignInChallenge, std::string> make_sign_in_challenge() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("This computer could not make a random number (" + system_error_text(errno) + ").");
        }
        filled += static_cast<std::size_t>(got);
    }
    SignInChallenge result;
    result.verifier = util::base64url_encode(std::span<const unsigned char>(bytes.data(), bytes.size()));
    result.challenge = challenge_of_verifier(result.verifier);
    return result;
}

// ---- listener

LoopbackListener::~LoopbackListener() {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1)), m_port(other.m_port) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        if (m_socket >= 0) {
            ::close(m_socket);
        }
        m_socket = std::exchange(other.m_socket, -1);
        m_port = other.m_port;
    }
    return *this;
}

Result<LoopbackListener, std::string> open_loopback_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("The app could not wait for Shopify (" + system_error_text(errno) + ").");
    }
    const auto failure = [fd](int error, bool alone) {
        ::close(fd);
        const std::string text = system_error_text(error);
        return fail(alone ? text : "The app could not wait for Shopify (" + text + ").");
    };
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failure(errno, false);
    }
    if (::listen(fd, 128) != 0) {
        return failure(errno, false);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return failure(errno, true);
    }
    return LoopbackListener(fd, ntohs(bound.sin_port));
}

// ---- the wait

Result<std::string, std::string> wait_for_sign_in_redirect(const LoopbackListener& listener,
                                                            std::string_view expected_path,
                                                            const std::atomic<bool>& cancel,
                                                            const SignInWait& wait) {
    const bool etsy = expected_path == ETSY_DONE_PATH;
    const auto store_text = [etsy](std::string text) { return etsy ? for_etsy(text) : text; };
    const auto code_text_of = [&](std::string_view code) { return store_text(shopify_connect_error_text(code)); };

    const int fd = listener.socket();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(system_error_text(errno));
    }
    const auto deadline = wait.clock->now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait.deadline);
    while (true) {
        if (cancel.load()) {
            return fail(code_text_of("stopped"));
        }
        if (wait.clock->now() > deadline) {
            return fail(code_text_of("timeout"));
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int connection = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (connection < 0) {
            const int error = errno;
            if (error == EINTR || is_connection_error(error)) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                wait.sleeper->sleep_for(wait.poll);
                continue;
            }
            return fail(store_text("The app stopped waiting for Shopify (" + system_error_text(error) + ")."));
        }
        if (!is_loopback_peer(peer)) {
            ::close(connection);
            continue;
        }
        const int connection_flags = ::fcntl(connection, F_GETFL);
        if (connection_flags >= 0) {
            ::fcntl(connection, F_SETFL, connection_flags & ~O_NONBLOCK);
        }
        const auto line = read_first_line(connection, wait.read_budget);
        const auto target = line ? accepted_target(*line, expected_path) : std::nullopt;
        if (!target) {
            send_redirect_page(connection, "404 Not Found", "");
            close_connection(connection);
            continue;
        }
        const auto question = target->find('?');
        const QueryMap query =
            parse_query(question == std::string_view::npos ? std::string_view() : target->substr(question + 1));
        if (auto grant = query_value(query, "grant"); grant && !grant->empty()) {
            send_redirect_page(connection, "200 OK", SUCCESS_PAGE);
            close_connection(connection);
            return std::move(*grant);
        }
        const std::string code = query_value(query, "error").value_or(unknown_code());
        send_redirect_page(connection, "200 OK", etsy ? ETSY_FAILURE_PAGE : SHOPIFY_FAILURE_PAGE);
        close_connection(connection);
        return fail(code_text_of(code));
    }
}

// ---- query texts

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto equals = piece.find('=');
        if (equals != std::string_view::npos) {
            map_insert_text(map, percent_decode(piece.substr(0, equals)), percent_decode(piece.substr(equals + 1)));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return map;
}

std::optional<std::string> query_value(const QueryMap& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> map_insert_text(QueryMap& map, std::string key, std::string value) {
    auto [it, inserted] = map.try_emplace(std::move(key), std::move(value));
    if (inserted) {
        return std::nullopt;
    }
    // try_emplace left `value` untouched when the key was there.
    return std::exchange(it->second, std::move(value));
}

std::string unknown_code() { return "unknown"; }

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(static_cast<unsigned char>(text[i + 1]));
            const int low = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    return util::repair_utf8(bytes);
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

// ---- writing

Result<void, std::string> socket_write_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error_text(errno));
        }
        if (sent == 0) {
            return fail(std::string("the browser took no more bytes"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<void, std::string> socket_write_str(int socket, std::string_view text) { return socket_write_all(socket, text); }

Result<void, std::string> socket_write_char(int socket, char c) {
    return socket_write_all(socket, std::string_view(&c, 1));
}

void send_redirect_page(int socket, std::string_view status, std::string_view body) {
    (void)socket_write_fmt(socket, fmt::runtime(ANSWER_TEMPLATE), status, body.size(), body);
}

// ---- store domain

const util::Regex& shop_domain_pattern() {
    static const util::Regex pattern = util::Regex::compile("[a-z0-9][a-z0-9-]*\\.myshopify\\.com").value();
    return pattern;
}

std::optional<std::string> normalize_shop_domain(std::string_view typed) {
    std::string text = util::to_lower(util::trim(typed));
    std::string_view rest = text;
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    }
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    }
    rest = rest.substr(0, rest.find('/'));
    std::string domain(rest);
    if (domain.find('.') == std::string::npos) {
        domain += SHOP_DOMAIN_SUFFIX;
    }
    if (domain.size() > 255 || !shop_domain_pattern().matches(domain)) {
        return std::nullopt;
    }
    return domain;
}

// ---- tokens

Result<ShopifyTokens, std::string> read_shopify_tokens(const Json& answer, const util::Clock& clock) {
    if (!answer.is_object()) {
        return fail(std::string("Veldramart sent back no Shopify store name."));
    }
    ShopifyTokens tokens;
    const auto shop = answer.find("shop");
    std::optional<std::string> domain;
    if (shop != answer.end() && shop->is_string()) {
        domain = normalize_shop_domain(shop->get_ref<const std::string&>());
    }
    if (!domain) {
        return fail(std::string("Veldramart sent back no Shopify store name."));
    }
    tokens.shop = std::move(*domain);
    auto access = nonempty_text(answer, "access_token");
    if (!access) {
        return fail(std::string("Veldramart sent back no Shopify sign-in."));
    }
    tokens.access_token = std::move(*access);
    tokens.refresh_token = nonempty_text(answer, "refresh_token");
    const std::int64_t now = clock.unix_seconds();
    tokens.expires_at = expiry(answer, "expires_in", now);
    tokens.refresh_expires_at = expiry(answer, "refresh_token_expires_in", now);
    return tokens;
}

Result<EtsyTokens, std::string> read_etsy_tokens(const Json& answer, const util::Clock& clock) {
    std::optional<std::string> access = answer.is_object() ? nonempty_text(answer, "access_token") : std::nullopt;
    if (!access) {
        return fail(std::string("Veldramart sent back no Etsy sign-in."));
    }
    EtsyTokens tokens;
    tokens.access_token = std::move(*access);
    tokens.refresh_token = nonempty_text(answer, "refresh_token");
    tokens.expires_at = expiry(answer, "expires_in", clock.unix_seconds());
    return tokens;
}

namespace {

template <typename Tokens, typename ErrorText, typename Reader>
Result<Tokens, std::string> redeem(const upload::ApiClient& client, std::string_view path, std::string_view grant,
                                   std::string_view verifier, const util::Clock& clock, ErrorText error_text,
                                   Reader reader) {
    Json body = Json::object();
    body["grant"] = std::string(grant);
    body["verifier"] = std::string(verifier);
    auto answer = upload::send_api_request(client, "POST", path, body, {200});
    if (!answer) {
        return fail(clean_redeem_text(error_text(answer.error()), grant, verifier));
    }
    auto object = upload::expect_json_object(answer->body);
    if (!object) {
        return fail(clean_redeem_text(error_text(object.error()), grant, verifier));
    }
    auto tokens = reader(*object, clock);
    if (!tokens) {
        return fail(clean_redeem_text(std::move(tokens).error(), grant, verifier));
    }
    return std::move(*tokens);
}

}  // namespace

Result<ShopifyTokens, std::string> redeem_shopify_grant(const upload::ApiClient& client, std::string_view grant,
                                                        std::string_view verifier, const util::Clock& clock) {
    return redeem<ShopifyTokens>(client, "/shopify/redeem", grant, verifier, clock, shopify_service_error_text,
                                 [](const Json& answer, const util::Clock& c) { return read_shopify_tokens(answer, c); });
}

Result<EtsyTokens, std::string> redeem_etsy_grant(const upload::ApiClient& client, std::string_view grant,
                                                  std::string_view verifier, const util::Clock& clock) {
    return redeem<EtsyTokens>(client, "/etsy/redeem", grant, verifier, clock, etsy_service_error_text,
                              [](const Json& answer, const util::Clock& c) { return read_etsy_tokens(answer, c); });
}

// ---- texts

std::string shopify_connect_error_text(std::string_view code) {
    return std::string(code_text(SHOPIFY_CODE_TEXTS, code).value_or(SHOPIFY_OTHER_TEXT));
}

std::string etsy_connect_error_text(std::string_view code) {
    if (const auto text = code_text(ETSY_CODE_TEXTS, code)) {
        return std::string(*text);
    }
    return for_etsy(shopify_connect_error_text(code));
}

namespace {

bool is_code_message(const upload::ApiError& error) {
    return error.kind == upload::ApiErrorKind::Http && !error.message.empty() &&
           error.message.find(' ') == std::string::npos;
}

bool is_unavailable(const upload::ApiError& error) {
    return error.kind == upload::ApiErrorKind::Http && error.status == 503;
}

}  // namespace

std::string shopify_service_error_text(const upload::ApiError& error) {
    if (is_code_message(error)) {
        return shopify_connect_error_text(error.message);
    }
    if (is_unavailable(error)) {
        return "Veldramart can't connect to Shopify right now. Try again later.";
    }
    return upload::fmt_api_error(error);
}

std::string etsy_service_error_text(const upload::ApiError& error) {
    if (is_code_message(error)) {
        return etsy_connect_error_text(error.message);
    }
    if (is_unavailable(error)) {
        return etsy_connect_error_text("etsy_connect_not_configured");
    }
    return upload::fmt_api_error(error);
}

}  // namespace vd::stores
