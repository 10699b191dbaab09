#include "vd-core/stores/store_http.hpp"

#include "vd-core/util/text.hpp"

#include <optional>

namespace vd::stores {

StoreReadEnv release() { return StoreReadEnv{}; }

upload::AgentSettings store_agent_settings(const StoreReadEnv& env, bool allow_plain_http) {
    upload::AgentSettings settings;
    settings.request_limit = env.request_limit;
    settings.connect_limit = env.connect_limit;
    settings.allow_plain_http = allow_plain_http;
    settings.ca_file = env.ca_file;
    settings.connect_to = env.connect_to;
    return settings;
}

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return {};
    }
    const std::string scheme = util::ascii_lower(url.substr(0, scheme_end));
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string host(authority);
    std::string port;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    if (port.empty()) {
        port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    }
    return scheme + "://" + util::ascii_lower(host) + ":" + port;
}

bool default_hop_allowed(std::string_view from, std::string_view to) {
    if (to.starts_with("https://")) {
        return true;
    }
    return upload::is_loopback_http_address(from) && upload::is_loopback_http_address(to);
}

namespace {

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_bound(const RedirectPolicy& policy, std::string_view name) {
    const std::string lower = util::ascii_lower(name);
    for (const std::string& bound : policy.bound_headers) {
        if (util::ascii_lower(bound) == lower) {
            return true;
        }
    }
    return false;
}

Result<upload::HttpAnswer, upload::HttpFailure> follow(const upload::HttpAgent& agent, std::string_view first_url,
                                                       const upload::HttpHeaders& headers,
                                                       const std::optional<std::string_view>& post_body,
                                                       std::size_t body_cap, const RedirectPolicy& policy) {
    const std::string first_origin = url_origin(first_url);
    std::string url(first_url);
    for (int hop = 0;; ++hop) {
        upload::HttpHeaders sent;
        const bool home = url_origin(url) == first_origin;
        for (const auto& header : headers) {
            if (home || !is_bound(policy, header.first)) {
                sent.push_back(header);
            }
        }
        auto answer = post_body ? agent.post(url, sent, *post_body, body_cap) : agent.get(url, sent, body_cap);
        if (!answer || !is_redirect(answer->status) || answer->redirect_url.empty()) {
            return answer;
        }
        if (hop >= policy.most_hops) {
            return fail(upload::HttpFailure{upload::HttpFailure::Kind::Transport,
                                            "more than " + std::to_string(policy.most_hops) + " redirects"});
        }
        const bool allowed = policy.hop_allowed ? policy.hop_allowed(url, answer->redirect_url)
                                                : default_hop_allowed(url, answer->redirect_url);
        if (!allowed) {
            return fail(upload::HttpFailure{upload::HttpFailure::Kind::Transport,
                                            "a redirect to an address that is not HTTPS was refused"});
        }
        url = std::move(answer->redirect_url);
    }
}

}  // namespace

Result<upload::HttpAnswer, upload::HttpFailure> follow_get(const upload::HttpAgent& agent, std::string_view url,
                                                           const upload::HttpHeaders& headers, std::size_t body_cap,
                                                           const RedirectPolicy& policy) {
    return follow(agent, url, headers, std::nullopt, body_cap, policy);
}

Result<upload::HttpAnswer, upload::HttpFailure> follow_post(const upload::HttpAgent& agent, std::string_view url,
                                                            const upload::HttpHeaders& headers, std::string_view body,
                                                            std::size_t body_cap, const RedirectPolicy& policy) {
    return follow(agent, url, headers, body, body_cap, policy);
}

}  // namespace vd::stores
