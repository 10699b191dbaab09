#include "tests/support/fake_marketplace_sign_in.hpp"

#include "vd-core/stores/sign_in.hpp"

namespace vd::test {

namespace {

stores::QueryMap query_of(const FakeRequest& request) {
    const auto question = request.target.find('?');
    return stores::parse_query(question == std::string::npos ? std::string() : request.target.substr(question + 1));
}

std::string text_member(const std::optional<Json>& body, const char* key) {
    if (!body || !body->is_object()) {
        return {};
    }
    const auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

SignInReply json_reply(int status, const Json& body) { return {status, util::dump_compact(body), {}}; }

}  // namespace

std::optional<SignInReply> FakeSignIn::connect(const FakeRequest& request, const std::vector<std::string>& parts) {
    if (request.method != "GET" || parts.size() != 2 || parts[1] != "connect" ||
        (parts[0] != "shopify" && parts[0] != "etsy")) {
        return std::nullopt;
    }
    const std::string& store = parts[0];
    const auto query = query_of(request);
    const auto challenge = stores::query_value(query, "challenge");
    const auto port = stores::query_value(query, "port");
    const auto shop = stores::query_value(query, "shop");
    if (!challenge || !port || (store == "shopify" && !shop)) {
        return std::nullopt;
    }
    std::string location = "http://127.0.0.1:" + *port + "/" + store + "/done?";
    if (const auto error = m_errors.find(store); error != m_errors.end()) {
        location += "error=" + stores::percent_encode(error->second);
    } else {
        const std::string grant = store + "-grant-" + std::to_string(m_next++);
        m_grants[grant] = Grant{store, *challenge, shop.value_or(""), false};
        location += "grant=" + grant;
    }
    return SignInReply{302, "", {{"Location", location}}};
}

Json FakeSignIn::new_tokens(const std::string& store, const std::string& shop) {
    const std::string n = std::to_string(m_next++);
    const std::string refresh = store + "-refresh-" + n;
    m_refresh_tokens[refresh] = Issued{store, shop};
    Json tokens = Json::object();
    if (store == "shopify") {
        tokens["shop"] = shop;
    }
    tokens["access_token"] = store + "-access-" + n;
    tokens["refresh_token"] = refresh;
    tokens["expires_in"] = 3600;
    if (store == "shopify") {
        tokens["refresh_token_expires_in"] = 7776000;
    }
    return tokens;
}

std::optional<SignInReply> FakeSignIn::keyed(const FakeRequest& request, const std::vector<std::string>& parts) {
    if (request.method != "POST" || parts.size() != 2 || (parts[0] != "shopify" && parts[0] != "etsy") ||
        (parts[1] != "redeem" && parts[1] != "refresh")) {
        return std::nullopt;
    }
    const std::string& store = parts[0];
    if (parts[1] == "redeem") {
        const auto grant = m_grants.find(text_member(request.json_body, "grant"));
        const std::string verifier = text_member(request.json_body, "verifier");
        if (grant == m_grants.end() || grant->second.used || grant->second.store != store ||
            stores::challenge_of_verifier(verifier) != grant->second.challenge) {
            return json_reply(400, Json{{"error", "grant_refused"}});
        }
        grant->second.used = true;
        if (const auto scripted = m_tokens.find(store); scripted != m_tokens.end()) {
            const std::string refresh = text_member(scripted->second, "refresh_token");
            if (!refresh.empty()) {
                m_refresh_tokens[refresh] = Issued{store, grant->second.shop};
            }
            return json_reply(200, scripted->second);
        }
        return json_reply(200, new_tokens(store, grant->second.shop));
    }
    const auto issued = m_refresh_tokens.find(text_member(request.json_body, "refresh_token"));
    if (issued == m_refresh_tokens.end() || issued->second.store != store ||
        (store == "shopify" && text_member(request.json_body, "shop") != issued->second.shop)) {
        return json_reply(400, Json{{"error", "reconnect_" + store}});
    }
    return json_reply(200, new_tokens(store, issued->second.shop));
}

void FakeSignIn::set_error(const std::string& store, std::optional<std::string> code) {
    if (code) {
        m_errors[store] = std::move(*code);
    } else {
        m_errors.erase(store);
    }
}

void FakeSignIn::set_tokens(const std::string& store, std::optional<Json> tokens) {
    if (tokens) {
        m_tokens[store] = std::move(*tokens);
    } else {
        m_tokens.erase(store);
    }
}

}  // namespace vd::test
