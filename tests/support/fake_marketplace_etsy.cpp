#include "tests/support/fake_marketplace_etsy.hpp"

#include "vd-core/stores/sign_in.hpp"

#include <algorithm>

namespace vd::test {

namespace {

SignInReply json_reply(int status, const Json& body) { return {status, util::dump_compact(body), {}}; }

std::string id_text(const Json& value) { return value.is_string() ? value.get<std::string>() : util::dump_compact(value); }

std::size_t number_or(const stores::QueryMap& query, const char* key, std::size_t fallback) {
    const auto value = stores::query_value(query, key);
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos || value->size() > 9) {
        return fallback;
    }
    return static_cast<std::size_t>(std::stoul(*value));
}

Json page_of(const Json& items, const stores::QueryMap& query) {
    const Json list = items.is_array() ? items : Json::array();
    const std::size_t limit = number_or(query, "limit", 25);
    const std::size_t offset = number_or(query, "offset", 0);
    Json results = Json::array();
    for (std::size_t i = offset; i < list.size() && i < offset + limit; ++i) {
        results.push_back(list[i]);
    }
    return Json{{"count", list.size()}, {"results", results}};
}

Json listing(int id, const std::string& title, const std::string& type, const std::string& state) {
    return Json{{"listing_id", id},
                {"title", title},
                {"description", "About " + title},
                {"state", state},
                {"listing_type", type},
                {"url", "https://www.etsy.com/listing/" + std::to_string(id)},
                {"tags", Json::array({"Math", "worksheets"})},
                {"price", {{"amount", 450}, {"divisor", 100}, {"currency_code", "USD"}}},
                {"images", Json::array({Json{{"rank", 1}, {"url_fullxfull", "https://i.etsystatic.com/" + std::to_string(id) + "/a.jpg"}}})}};
}

}  // namespace

Json default_etsy_data() {
    return Json{{"me", {{"user_id", 1}, {"shop_id", 12345}}},
                {"shop", {{"shop_id", 12345}, {"shop_name", "Test Shop"}, {"currency_code", "USD"}}},
                {"listings",
                 {{"active", Json::array({listing(101, "Fractions", "download", "active"),
                                          listing(102, "Maps", "download", "active")})},
                  {"draft", Json::array()},
                  {"inactive", Json::array({listing(103, "Globe", "physical", "inactive")})},
                  {"expired", Json::array({listing(101, "Fractions", "download", "expired")})}}},
                {"files",
                 {{"101", Json::array({Json{{"rank", 2}, {"filename", "fractions-b.pdf"}, {"size_bytes", 200}},
                                       Json{{"rank", 1}, {"filename", "fractions-a.pdf"}, {"size_bytes", 100}}})},
                  {"102", Json::array({Json{{"rank", 1}, {"filename", "maps.zip"}, {"size_bytes", 3000}}})}}},
                {"reviews", Json::array({Json{{"listing_id", 101}, {"transaction_id", 9001}, {"rating", 5},
                                              {"review", "Great"}, {"create_timestamp", 1700000000}},
                                         Json{{"listing_id", 102}, {"rating", 4}, {"review", "Good"}}})}};
}

FakeEtsyProxy::FakeEtsyProxy() : m_data(default_etsy_data()) {}

std::optional<SignInReply> FakeEtsyProxy::route(const FakeRequest& request, const std::vector<std::string>& parts,
                                                std::optional<KeyKind> key) const {
    if (parts.size() < 4 || parts[0] != "etsy" || parts[1] != "api" || parts[2] != "v3" || parts[3] != "application") {
        return std::nullopt;
    }
    if (!key) {
        return json_reply(401, Json{{"error", "invalid_api_key"}});
    }
    if (*key != KeyKind::Paid) {
        return json_reply(403, Json{{"error", "Uploading needs a Paid plan"}});
    }
    if (request.header("X-Etsy-Token") != m_token) {
        return json_reply(401, Json{{"error", "invalid_token"}});
    }
    if (request.method != "GET") {
        return json_reply(405, Json{{"error", "method not allowed"}});
    }
    const auto question = request.target.find('?');
    const stores::QueryMap query =
        stores::parse_query(question == std::string::npos ? std::string() : request.target.substr(question + 1));
    const std::vector<std::string> rest(parts.begin() + 4, parts.end());
    const Json me = m_data.value("me", Json::object());
    const std::string shop_id = me.contains("shop_id") ? id_text(me["shop_id"]) : std::string();
    if (rest == std::vector<std::string>{"users", "me"}) {
        return json_reply(200, me);
    }
    if (rest.size() < 2 || rest[0] != "shops" || rest[1] != shop_id) {
        return json_reply(404, Json{{"error", "Not found"}});
    }
    if (rest.size() == 2) {
        return json_reply(200, m_data.value("shop", Json::object()));
    }
    if (rest.size() == 3 && rest[2] == "listings") {
        const std::string state = stores::query_value(query, "state").value_or("active");
        const Json listings = m_data.value("listings", Json::object());
        return json_reply(200, page_of(listings.value(state, Json::array()), query));
    }
    if (rest.size() == 5 && rest[2] == "listings" && rest[4] == "files") {
        const Json files = m_data.value("files", Json::object());
        const Json list = files.value(rest[3], Json::array());
        return json_reply(200, Json{{"count", list.size()}, {"results", list}});
    }
    if (rest.size() == 3 && rest[2] == "reviews") {
        return json_reply(200, page_of(m_data.value("reviews", Json::array()), query));
    }
    return json_reply(404, Json{{"error", "Not found"}});
}

}  // namespace vd::test
