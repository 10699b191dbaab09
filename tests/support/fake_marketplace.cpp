#include "tests/support/fake_marketplace.hpp"

#include "tests/support/fake_marketplace_etsy.hpp"
#include "tests/support/fake_marketplace_sign_in.hpp"

#include "vd-core/util/digest.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace vd::test {

namespace {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool iequals(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        const auto slash = path.find('/', from);
        const auto piece = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (!piece.empty()) {
            parts.emplace_back(piece);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        from = slash + 1;
    }
    return parts;
}

// "*" stands for exactly one non-empty segment.
bool path_matches(const std::string& pattern, const std::string& path) {
    if (pattern == path) {
        return true;
    }
    const auto p = split_path(pattern);
    const auto s = split_path(path);
    if (p.size() != s.size()) {
        return false;
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != "*" && p[i] != s[i]) {
            return false;
        }
    }
    return true;
}

std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The source_id text of a row: a text as it is, another value as compact JSON, "" when absent.
std::string source_id_of(const Json& row) {
    if (!row.is_object()) {
        return {};
    }
    const auto it = row.find("source_id");
    if (it == row.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : util::dump_compact(*it);
}

std::string source_of(const Json& row) {
    if (!row.is_object()) {
        return {};
    }
    const auto it = row.find("name_values");
    if (it == row.end() || !it->is_array()) {
        return {};
    }
    for (const Json& entry : *it) {
        if (text_of(entry, "name") == "source") {
            const auto value = entry.find("value");
            if (value != entry.end() && value->is_string() && !util::is_blank(value->get<std::string>())) {
                return value->get<std::string>();
            }
        }
    }
    return {};
}

bool is_lower_hex64(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

const Json* array_at(const Json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? &*it : nullptr;
}

// The inodes of the server-side sockets of `local_port` whose peer port is `remote_port`
// (-1: any peer), from /proc/net/tcp.
std::set<std::string> socket_inodes(int local_port, int remote_port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const auto port_of = [](const std::string& address) {
            const auto colon = address.find(':');
            return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
        };
        if (port_of(local) == local_port && state != "0A" && (remote_port < 0 || port_of(remote) == remote_port)) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// Shuts the server side of connections of `local_port` (whose peer port is `remote_port`,
// or all when -1), so the client sees the connection end without an answer. cpp-httplib
// does not hand out its sockets; they are found by inode with readlink, which touches no
// other thread's descriptor.
void drop_connection(int local_port, int remote_port) {
    const auto inodes = socket_inodes(local_port, remote_port);
    if (inodes.empty()) {
        return;
    }
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string link_path = std::string("/proc/self/fd/") + entry->d_name;
        char target[128];
        const ssize_t n = readlink(link_path.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        const std::string_view text(target, static_cast<std::size_t>(n));
        if (text.size() > 9 && text.substr(0, 8) == "socket:[" && text.back() == ']' &&
            inodes.count(std::string(text.substr(8, text.size() - 9))) > 0) {
            shutdown(std::atoi(entry->d_name), SHUT_RDWR);
        }
    }
    closedir(dir);
}

struct Rule {
    std::string method;
    std::string path;
    int occurrence = 0;
    int seen = 0;
    std::optional<FakeAnswer> answer;
    FakeFault fault;
};

struct ItemRecord {
    std::string resource_id;
    std::string store_id;
    std::string source;
    std::string source_id;
    std::string kind;
    Json row;
};

struct Slot {
    std::string owner;
    std::string path;
    std::optional<std::string> expected_sha512;
};

struct KeyInfo {
    KeyKind kind = KeyKind::Paid;
    std::string message;
};

struct PutWatch {
    std::uint64_t bytes = 0;
    std::function<void(const FakeRequest&)> callback;
};

struct Outgoing {
    int status = 200;
    std::string body;
    std::optional<std::uint64_t> filler_size;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Events {
    std::optional<std::pair<Json, Json>> import_stored;
    std::optional<StoredFile> file_stored;
};

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct FakeMarketplace::Impl {
    httplib::Server server;
    std::thread thread;
    int port = -1;
    std::atomic<bool> serving{false};

    // Stalls and delays wait here; stop releases them before the server waits for handlers.
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    bool stopping = false;

    mutable std::mutex mutex;
    std::map<std::string, KeyInfo> keys;
    std::optional<std::set<std::string>> catalog;
    std::optional<Json> reviews_ignored;
    bool omit_q_and_a = false;
    std::optional<std::string> agreement_sha256;
    std::vector<Json> stores;
    std::vector<ItemRecord> items;
    std::map<std::string, Slot> slots;  // "store/import/item"
    std::set<std::string> held_digests;
    std::set<std::pair<std::string, std::string>> held_paths;
    std::vector<StoredFile> files;
    std::map<std::string, std::vector<Json>> reviews;
    std::map<std::string, std::vector<Json>> questions;
    std::map<std::string, std::set<std::string>> agreements;  // key -> digests
    std::vector<FakeRequest> log;
    std::vector<Rule> rules;
    FakeSignIn sign_in;
    FakeEtsyProxy etsy_proxy;
    bool drop_everything = false;
    std::uint64_t next_store = 1;
    std::uint64_t next_import = 1;
    std::uint64_t next_item = 1;
    std::uint64_t next_review = 1;
    std::uint64_t next_question = 1;

    std::function<void(const FakeRequest&)> request_callback;
    std::function<void(const Json&, const Json&)> import_callback;
    std::vector<PutWatch> put_watches;
    std::function<void(const StoredFile&)> file_callback;
    std::function<void(const std::string&)> line_callback;

    bool wait(std::chrono::milliseconds duration) {
        std::unique_lock lock(wait_mutex);
        if (duration.count() == 0) {
            wait_cv.wait(lock, [&] { return stopping; });
        } else {
            wait_cv.wait_for(lock, duration, [&] { return stopping; });
        }
        return stopping;
    }

    bool is_stopping() {
        std::lock_guard lock(wait_mutex);
        return stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    Outgoing route(const FakeRequest& request, Events& events);
    Outgoing import(const std::string& store_id, const Json& doc, Events& events);
    void item_files(const Json& row, const std::string& owner, const std::string& source_id,
                    const std::string& store_id, const std::string& import_id, std::uint64_t& next_slot,
                    Json& files);
    std::optional<std::string> unknown_standard(const Json& row) const;
    const ItemRecord* find_item(const std::string& source, const std::string& source_id) const;
    const ItemRecord* find_by_source_id(const std::string& source_id) const;
    Json* find_store(const std::string& store_id);
};

namespace {

Outgoing json_answer(int status, const Json& body) {
    Outgoing out;
    out.status = status;
    out.body = util::dump_compact(body);
    return out;
}

Outgoing message_answer(int status, const std::string& message) {
    return json_answer(status, Json{{"message", message}});
}

}  // namespace

Json* FakeMarketplace::Impl::find_store(const std::string& store_id) {
    for (Json& store : stores) {
        if (text_of(store, "store_id") == store_id) {
            return &store;
        }
    }
    return nullptr;
}

const ItemRecord* FakeMarketplace::Impl::find_item(const std::string& source, const std::string& source_id) const {
    for (const ItemRecord& item : items) {
        if (item.source == source && item.source_id == source_id) {
            return &item;
        }
    }
    return nullptr;
}

const ItemRecord* FakeMarketplace::Impl::find_by_source_id(const std::string& source_id) const {
    for (const ItemRecord& item : items) {
        if (item.source_id == source_id) {
            return &item;
        }
    }
    return nullptr;
}

std::optional<std::string> FakeMarketplace::Impl::unknown_standard(const Json& row) const {
    if (!catalog || !row.is_object()) {
        return std::nullopt;
    }
    const auto it = row.find("standards");
    if (it == row.end() || !it->is_array()) {
        return std::nullopt;
    }
    for (const Json& label : *it) {
        if (label.is_string() && catalog->count(label.get<std::string>()) == 0) {
            return label.get<std::string>();
        }
    }
    return std::nullopt;
}

void FakeMarketplace::Impl::item_files(const Json& row, const std::string& owner, const std::string& source_id,
                                       const std::string& store_id, const std::string& import_id,
                                       std::uint64_t& next_slot, Json& files) {
    static const std::pair<const char*, const char*> columns[] = {
        {"banner_path", "banner"}, {"cover_path", "cover"}, {"file_path", "file"}, {"logo_path", "logo"},
        {"preview_pdf_path", "preview_pdf"}, {"preview_video_path", "preview_video"}};
    std::vector<std::pair<std::string, std::string>> named;  // path, column
    auto add = [&](const std::string& path, const std::string& column) {
        if (path.empty()) {
            return;
        }
        for (const auto& [p, c] : named) {
            if (p == path) {
                return;
            }
        }
        named.emplace_back(path, column);
    };
    for (const auto& [column, role] : columns) {
        add(text_of(row, column), column);
    }
    if (const Json* previews = row.is_object() ? array_at(row, "previews") : nullptr) {
        for (const Json& p : *previews) {
            if (p.is_string()) {
                add(p.get<std::string>(), "previews");
            }
        }
    }
    for (const auto& [path, column] : named) {
        std::string role = "preview";
        for (const auto& [c, r] : columns) {
            if (column == c) {
                role = r;
            }
        }
        std::optional<std::string> expected;
        if (column == "file_path" && row.contains("file_sha512") && row["file_sha512"].is_string()) {
            expected = row["file_sha512"].get<std::string>();
        }
        const bool held = expected ? held_digests.count(*expected) > 0 : held_paths.count({owner, path}) > 0;
        Json entry = {{"path", path}, {"source_id", source_id}, {"role", role}};
        if (held) {
            entry["status"] = "received";
        } else {
            const std::uint64_t item = next_slot++;
            entry["status"] = "pending";
            entry["store_id"] = store_id;
            entry["import_id"] = import_id;
            entry["item"] = item;
            entry["upload_path"] =
                "/stores/" + store_id + "/bulk-imports/" + import_id + "/files/" + std::to_string(item);
            slots[store_id + "/" + import_id + "/" + std::to_string(item)] = Slot{owner, path, expected};
        }
        files.push_back(std::move(entry));
    }
}

Outgoing FakeMarketplace::Impl::import(const std::string& store_id, const Json& doc, Events& events) {
    if (find_store(store_id) == nullptr) {
        return message_answer(404, "store not found");
    }
    if (!doc.is_object() || !doc.contains("format_version") || doc["format_version"] != 1) {
        return json_answer(422, Json{{"status", "rejected"},
                                     {"import_id", nullptr},
                                     {"listings", Json::array()},
                                     {"message", "format_version must be 1"}});
    }
    const std::string import_id = "imp_" + std::to_string(next_import++);
    std::uint64_t next_slot = 1;
    Json listings = Json::array();
    Json files = Json::array();
    Json answer = Json::object();
    bool failed = false;

    const Json* review_rows = array_at(doc, "reviews");
    const Json* question_rows = array_at(doc, "q-and-a");
    const Json* bundle_rows = array_at(doc, "bundles");
    const Json* resource_rows = array_at(doc, "resources");
    const bool references_only = review_rows != nullptr || question_rows != nullptr;

    auto take_item = [&](const Json& row, const std::string& kind) {
        const std::string source_id = source_id_of(row);
        const std::string source = source_of(row);
        if (source_id.empty()) {
            listings.push_back(Json{{"source_id", source_id},
                                    {"status", "failed"},
                                    {"field", "source_id"},
                                    {"reason", "source_id is required."}});
            failed = true;
            return;
        }
        if (const ItemRecord* seen = find_item(source, source_id)) {
            listings.push_back(Json{{"source_id", source_id},
                                    {"status", "skipped"},
                                    {"resource_id", seen->resource_id},
                                    {"field", "source_id"},
                                    {"reason", "A resource with this source id already exists."}});
            const std::string owner = seen->resource_id;
            item_files(row, owner, source_id, store_id, import_id, next_slot, files);
            return;
        }
        if (auto label = unknown_standard(row)) {
            listings.push_back(Json{{"source_id", source_id},
                                    {"status", "failed"},
                                    {"field", "standards"},
                                    {"reason", *label + " is not a standard in the catalog."}});
            failed = true;
            return;
        }
        ItemRecord item{"res_" + std::to_string(next_item++), store_id, source, source_id, kind, row};
        listings.push_back(Json{{"source_id", source_id}, {"status", "imported"}, {"resource_id", item.resource_id}});
        items.push_back(item);
        item_files(row, item.resource_id, source_id, store_id, import_id, next_slot, files);
    };

    if (!references_only) {
        if (const Json* store_rows = array_at(doc, "stores")) {
            for (const Json& row : *store_rows) {
                const std::string key = text_of(row, "store_key");
                Json* store = find_store(store_id);
                (*store)["page"] = row;
                listings.push_back(Json{{"source_id", key}, {"status", "imported"}});
                item_files(row, "store:" + store_id, key, store_id, import_id, next_slot, files);
            }
        }
        if (bundle_rows != nullptr) {
            for (const Json& row : *bundle_rows) {
                take_item(row, "bundle");
            }
        } else if (resource_rows != nullptr) {
            for (const Json& row : *resource_rows) {
                take_item(row, "resource");
            }
        }
    }

    if (review_rows != nullptr) {
        for (const Json& row : *review_rows) {
            const std::string source_id = text_of(row, "source_id");
            const ItemRecord* item = find_by_source_id(source_id);
            if (item == nullptr) {
                listings.push_back(Json{{"source_id", source_id},
                                        {"status", "failed"},
                                        {"field", "source_id"},
                                        {"reason", "no resource with this source id"}});
                failed = true;
                continue;
            }
            if (reviews_ignored) {
                answer["reviews_ignored"] = *reviews_ignored;
                continue;
            }
            const std::string review_source_id = text_of(row, "review_source_id");
            const std::string body(util::trim(text_of(row, "body")));
            auto& kept = reviews[item->resource_id];
            const Json* same = nullptr;
            for (const Json& review : kept) {
                if (!review_source_id.empty() ? text_of(review, "review_source_id") == review_source_id
                                              : (text_of(review, "review_source_id").empty() &&
                                                 std::string(util::trim(text_of(review, "body"))) == body)) {
                    same = &review;
                    break;
                }
            }
            if (same != nullptr) {
                listings.push_back(Json{{"source_id", source_id}, {"status", "skipped"}, {"review_id", (*same)["review_id"]}});
                continue;
            }
            Json review = {{"review_id", "rev_" + std::to_string(next_review++)}};
            for (const auto& [k, v] : row.items()) {
                if (k != "review_id") {
                    review[k] = v;
                }
            }
            listings.push_back(Json{{"source_id", source_id}, {"status", "imported"}, {"review_id", review["review_id"]}});
            kept.push_back(std::move(review));
        }
    }

    Json q_and_a = Json::array();
    if (question_rows != nullptr) {
        std::uint64_t position = 0;
        for (const Json& row : *question_rows) {
            ++position;
            const std::string source_id = text_of(row, "source_id");
            const std::string question(util::trim(text_of(row, "question")));
            const ItemRecord* item = find_by_source_id(source_id);
            if (item == nullptr || question.empty()) {
                q_and_a.push_back(Json{{"row", position},
                                       {"status", "failed"},
                                       {"reason", item == nullptr ? "no resource with this source id"
                                                                  : "question is required."}});
                failed = true;
                continue;
            }
            auto& kept = questions[item->resource_id];
            const Json* same = nullptr;
            for (const Json& q : kept) {
                if (text_of(q, "question") == question) {
                    same = &q;
                    break;
                }
            }
            if (same != nullptr) {
                q_and_a.push_back(Json{{"row", position}, {"status", "skipped"}, {"question_id", (*same)["question_id"]}});
                continue;
            }
            Json stored = {{"question_id", "q_" + std::to_string(next_question++)},
                           {"question", question},
                           {"response", row.contains("response") ? row["response"] : Json(nullptr)}};
            q_and_a.push_back(Json{{"row", position}, {"status", "imported"}, {"question_id", stored["question_id"]}});
            kept.push_back(std::move(stored));
        }
    }

    Json full = {{"status", failed ? "partial" : "completed"},
                 {"import_id", import_id},
                 {"listings", std::move(listings)},
                 {"files", std::move(files)},
                 {"slot_failures", Json::object()}};
    if (answer.contains("reviews_ignored")) {
        full["reviews_ignored"] = answer["reviews_ignored"];
    }
    if (question_rows != nullptr && !omit_q_and_a) {
        full["q_and_a"] = std::move(q_and_a);
    }
    events.import_stored = std::make_pair(doc, full);
    return json_answer(200, full);
}

Outgoing FakeMarketplace::Impl::route(const FakeRequest& request, Events& events) {
    const auto parts = split_path(request.path);
    const std::string& method = request.method;
    const auto sign_in_answer = [](SignInReply reply) {
        Outgoing out;
        out.status = reply.status;
        out.body = std::move(reply.body);
        out.headers = std::move(reply.headers);
        return out;
    };
    if (auto reply = sign_in.connect(request, parts)) {
        return sign_in_answer(std::move(*reply));
    }
    if (method == "GET" && parts.size() == 2 && (parts[0] == "shopify" || parts[0] == "etsy") &&
        parts[1] == "connect") {
        return message_answer(400, "shop is required");
    }
    const auto key = request.header("X-Veldramart-Api-Key");
    const auto known = key ? keys.find(*key) : keys.end();
    if (auto reply = etsy_proxy.route(request, parts,
                                      key && !key->empty() && known != keys.end() ? std::optional(known->second.kind)
                                                                                 : std::nullopt)) {
        return sign_in_answer(std::move(*reply));
    }
    if (!key || key->empty() || known == keys.end()) {
        return message_answer(401, "unknown API key");
    }
    if (known->second.kind == KeyKind::FreePlan) {
        return message_answer(403, "bulk import needs a Paid plan");
    }
    if (known->second.kind == KeyKind::SwitchedOff) {
        return message_answer(410, known->second.message);
    }

    if (auto reply = sign_in.keyed(request, parts)) {
        return sign_in_answer(std::move(*reply));
    }

    const Json body = request.json_body.value_or(Json());
    if (parts.size() == 1 && parts[0] == "stores") {
        if (method == "GET") {
            return json_answer(200, Json(stores));
        }
        if (method == "POST") {
            if (!body.is_object()) {
                return message_answer(400, "expected a JSON object");
            }
            Json store = {{"store_id", "st_" + std::to_string(next_store++)}};
            for (const auto& [k, v] : body.items()) {
                if (k != "store_id") {
                    store[k] = v;
                }
            }
            stores.push_back(store);
            return json_answer(201, store);
        }
    }
    if (method == "POST" && parts.size() == 3 && parts[0] == "stores" && parts[2] == "bulk-imports") {
        return import(parts[1], body, events);
    }
    if (method == "PUT" && parts.size() == 6 && parts[0] == "stores" && parts[2] == "bulk-imports" &&
        parts[4] == "files") {
        const auto slot = slots.find(parts[1] + "/" + parts[3] + "/" + parts[5]);
        if (slot == slots.end()) {
            return message_answer(404, "no such upload");
        }
        const auto length = request.header("Content-Length");
        if (!length) {
            return message_answer(411, "Content-Length is required.");
        }
        if (*length != std::to_string(request.put_size)) {
            return json_answer(400, Json{{"file", {{"status", "rejected"}, {"reason", "the body does not match Content-Length"}}},
                                         {"status", "rejected"}});
        }
        if (slot->second.expected_sha512 && *slot->second.expected_sha512 != request.put_sha512) {
            return json_answer(200, Json{{"file", {{"status", "rejected"}, {"reason", "the file does not match its file_sha512"}}},
                                         {"status", "rejected"}});
        }
        StoredFile stored{slot->second.owner, slot->second.path, request.put_size, request.put_sha512};
        held_digests.insert(stored.sha512);
        held_paths.insert({stored.resource_id, stored.path});
        files.push_back(stored);
        events.file_stored = stored;
        return json_answer(200, Json{{"file",
                                      {{"status", "received"},
                                       {"path", stored.path},
                                       {"size", stored.size},
                                       {"sha512", stored.sha512}}},
                                     {"status", "received"}});
    }
    if (method == "GET" && parts.size() == 3 && parts[0] == "resources" && parts[2] == "reviews") {
        bool found = false;
        for (const ItemRecord& item : items) {
            found = found || item.resource_id == parts[1];
        }
        if (!found) {
            return message_answer(404, "resource not found");
        }
        const auto it = reviews.find(parts[1]);
        return json_answer(200, Json{{"reviews", it == reviews.end() ? Json::array() : Json(it->second)}});
    }
    if (method == "POST" && parts.size() == 2 && parts[0] == "bulk-import" && parts[1] == "validate") {
        if (!body.is_object()) {
            return message_answer(400, "expected a JSON object");
        }
        Json problems = Json::array();
        if (body.value("format_version", Json()) != 1) {
            problems.push_back(Json{{"field", "format_version"}, {"message", "must be 1"}});
        }
        const bool references_only = body.contains("reviews") || body.contains("q-and-a");
        const Json* rows = array_at(body, body.contains("bundles") ? "bundles" : "resources");
        if (!references_only && rows != nullptr) {
            for (const Json& row : *rows) {
                if (source_id_of(row).empty()) {
                    problems.push_back(Json{{"field", "source_id"}, {"message", "is required"}});
                }
                if (auto label = unknown_standard(row)) {
                    problems.push_back(Json{{"field", "standards"}, {"message", *label + " is not a standard in the catalog."}});
                }
            }
        }
        const bool valid = problems.empty();
        return json_answer(200, Json{{"valid", valid}, {"problems", std::move(problems)}});
    }
    if (parts.size() == 3 && parts[0] == "v1" && parts[1] == "vdbulk" && parts[2] == "agreements") {
        if (method == "GET") {
            const auto query = request.target.find('?');
            std::string digest;
            if (query != std::string::npos) {
                const std::string q = request.target.substr(query + 1);
                const std::string name = "agreement_sha256=";
                if (q.rfind(name, 0) == 0) {
                    digest = q.substr(name.size(), q.find('&') == std::string::npos ? std::string::npos
                                                                                    : q.find('&') - name.size());
                }
            }
            const auto& on_file = agreements[*key];
            return json_answer(200, Json{{"accepted", on_file.count(digest) > 0}});
        }
        if (method == "POST") {
            const std::string digest = text_of(body, "agreement_sha256");
            std::string problem;
            if (!is_lower_hex64(digest) || (agreement_sha256 && digest != *agreement_sha256)) {
                problem = "unknown agreement";
            } else if (!body.is_object() || !body.contains("package_id") || !body["package_id"].is_string()) {
                problem = "package_id is required";
            } else if (body.contains("notice")) {
                const Json& notice = body["notice"];
                if (!notice.is_object() || !is_lower_hex64(text_of(notice, "notice_sha256")) ||
                    text_of(notice, "tool_version").empty() || text_of(notice, "accepted_at").empty()) {
                    problem = "the notice record is not valid";
                }
            }
            if (!problem.empty()) {
                return json_answer(409, Json{{"recorded", false}, {"message", problem}});
            }
            const bool fresh = agreements[*key].insert(digest).second;
            return json_answer(fresh ? 201 : 200, Json{{"recorded", true}});
        }
    }
    return message_answer(404, "not found");
}

void FakeMarketplace::Impl::handle(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader* reader) {
    FakeRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    for (const auto& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
            continue;
        }
        request.headers.emplace_back(name, value);
    }

    std::optional<Rule> rule;
    bool drop = false;
    std::vector<PutWatch> watches;
    {
        std::lock_guard lock(mutex);
        drop = drop_everything;
        for (Rule& r : rules) {
            if (r.method != request.method || !path_matches(r.path, request.path)) {
                continue;
            }
            ++r.seen;
            if (!rule && (r.occurrence == 0 || r.occurrence == r.seen)) {
                rule = r;
            }
        }
        watches = put_watches;
    }

    if (reader != nullptr) {
        util::StreamDigest digest(util::StreamDigest::Kind::sha512);
        std::vector<bool> fired(watches.size(), false);
        (*reader)([&](const char* data, std::size_t length) {
            digest.update(std::string_view(data, length));
            request.put_size += length;
            for (std::size_t i = 0; i < watches.size(); ++i) {
                if (!fired[i] && request.put_size >= watches[i].bytes) {
                    fired[i] = true;
                    watches[i].callback(request);
                }
            }
            return true;
        });
        request.put_sha512 = digest.hex();
    } else {
        request.raw_body = req.body;
        if (!req.body.empty()) {
            if (auto parsed = util::parse_json(req.body)) {
                request.json_body = std::move(*parsed);
            }
        }
    }

    std::function<void(const FakeRequest&)> on_arrival;
    std::function<void(const std::string&)> on_line;
    {
        std::lock_guard lock(mutex);
        log.push_back(request);
        on_arrival = request_callback;
        on_line = line_callback;
    }
    if (on_arrival) {
        on_arrival(request);
    }
    auto log_line = [&](const std::string& outcome) {
        if (!on_line) {
            return;
        }
        std::string line = request.method + " " + request.target;
        if (request.method == "PUT") {
            line += " (" + std::to_string(request.put_size) + " bytes, sha512 " + request.put_sha512 + ")";
        }
        on_line(line + " -> " + outcome);
    };

    const FakeFault fault = rule ? rule->fault : FakeFault{};
    if (fault.kind == FakeFault::Kind::Delay && wait(fault.delay)) {
        drop = true;
    }
    if (drop || fault.kind == FakeFault::Kind::DropBeforeAnswer) {
        drop_connection(port, req.remote_port);
        log_line("dropped");
        return;
    }

    Outgoing out;
    Events events;
    if (rule && rule->answer) {
        out.status = rule->answer->status;
        out.body = rule->answer->body;
        out.filler_size = rule->answer->filler_size;
        out.content_type = rule->answer->content_type;
        out.headers = rule->answer->headers;
    } else {
        std::lock_guard lock(mutex);
        out = route(request, events);
    }
    std::function<void(const Json&, const Json&)> on_import;
    std::function<void(const StoredFile&)> on_file;
    {
        std::lock_guard lock(mutex);
        on_import = import_callback;
        on_file = file_callback;
    }
    if (events.import_stored && on_import) {
        on_import(events.import_stored->first, events.import_stored->second);
    }
    if (events.file_stored && on_file) {
        on_file(*events.file_stored);
    }
    log_line(std::to_string(out.status));

    res.status = out.status;
    for (const auto& [name, value] : out.headers) {
        res.set_header(name, value);
    }
    const bool streamed = out.filler_size || fault.kind == FakeFault::Kind::DropAfterBytes ||
                          fault.kind == FakeFault::Kind::StallMidBody;
    if (!streamed) {
        res.set_content(out.body, out.content_type.c_str());
        return;
    }
    const std::uint64_t total = out.filler_size ? *out.filler_size : out.body.size();
    auto body = std::make_shared<std::string>(std::move(out.body));
    const bool filler = out.filler_size.has_value();
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        static_cast<std::size_t>(total), out.content_type,
        [this, body, filler, fault, stalled](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t end = offset + std::min<std::size_t>(length, 65536);
            const bool cuts = fault.kind == FakeFault::Kind::DropAfterBytes ||
                              (fault.kind == FakeFault::Kind::StallMidBody && !*stalled);
            if (cuts && offset <= fault.bytes && end > fault.bytes) {
                end = fault.bytes;
            }
            if (cuts && offset == fault.bytes) {
                if (fault.kind == FakeFault::Kind::DropAfterBytes) {
                    return false;
                }
                *stalled = true;
                if (wait(fault.delay)) {
                    return false;
                }
                return true;
            }
            if (end > offset) {
                if (filler) {
                    const std::string chunk(end - offset, 'x');
                    sink.write(chunk.data(), chunk.size());
                } else {
                    sink.write(body->data() + offset, end - offset);
                }
            }
            return true;
        });
}

FakeMarketplace::FakeMarketplace() : FakeMarketplace(0, true) {}

FakeMarketplace::FakeMarketplace(int port, bool default_keys) : m_impl(std::make_unique<Impl>()) {
    ignore_sigpipe();
    Impl& impl = *m_impl;
    if (default_keys) {
        impl.keys[FAKE_PAID_KEY] = KeyInfo{KeyKind::Paid, ""};
        impl.keys[FAKE_FREE_KEY] = KeyInfo{KeyKind::FreePlan, ""};
    }
    auto& server = impl.server;
    server.set_read_timeout(120, 0);
    server.set_write_timeout(120, 0);
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    auto plain = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res, nullptr); };
    auto streamed = [&impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl.handle(req, res, &reader);
    };
    server.Get(".*", plain);
    server.Post(".*", plain);
    server.Delete(".*", plain);
    server.Patch(".*", plain);
    server.Put(".*", streamed);
    if (port == 0) {
        impl.port = server.bind_to_any_port("127.0.0.1");
    } else {
        impl.port = server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (impl.port <= 0) {
        impl.port = -1;
        return;
    }
    impl.serving = true;
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // cpp-httplib's stop does nothing before its loop runs, which would leave join hanging.
    for (int i = 0; i < 5000 && !impl.server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeMarketplace::~FakeMarketplace() { stop(); }

bool FakeMarketplace::running() const { return m_impl->serving; }
int FakeMarketplace::port() const { return m_impl->port; }
std::string FakeMarketplace::base_url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

void FakeMarketplace::stop() {
    {
        std::lock_guard lock(m_impl->wait_mutex);
        m_impl->stopping = true;
    }
    m_impl->wait_cv.notify_all();
    if (m_impl->thread.joinable()) {
        // cpp-httplib's stop waits out idle keep-alive connections; end them first.
        drop_connection(m_impl->port, -1);
        m_impl->server.stop();
        m_impl->thread.join();
    }
    m_impl->serving = false;
}

void FakeMarketplace::set_sign_in_error(const std::string& store, std::optional<std::string> code) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->sign_in.set_error(store, std::move(code));
}

void FakeMarketplace::set_sign_in_tokens(const std::string& store, std::optional<Json> tokens) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->sign_in.set_tokens(store, std::move(tokens));
}

void FakeMarketplace::set_etsy_data(Json data) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->etsy_proxy.set_data(std::move(data));
}

void FakeMarketplace::set_etsy_token(const std::string& token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->etsy_proxy.set_token(token);
}

void FakeMarketplace::add_key(const std::string& key, KeyKind kind, const std::string& message) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->keys[key] = KeyInfo{kind, message};
}

void FakeMarketplace::set_standards_catalog(std::optional<std::set<std::string>> labels) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->catalog = std::move(labels);
}

void FakeMarketplace::set_reviews_ignored(std::optional<Json> value) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->reviews_ignored = std::move(value);
}

void FakeMarketplace::set_omit_q_and_a(bool omit) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->omit_q_and_a = omit;
}

void FakeMarketplace::set_agreement_sha256(std::optional<std::string> digest) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->agreement_sha256 = std::move(digest);
}

std::string FakeMarketplace::add_store(const std::string& name, bool active) {
    std::lock_guard lock(m_impl->mutex);
    Json store = {{"store_id", "st_" + std::to_string(m_impl->next_store++)}, {"store_name", name}, {"active", active}};
    m_impl->stores.push_back(store);
    return store["store_id"].get<std::string>();
}

void FakeMarketplace::hold_digest(const std::string& sha512) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->held_digests.insert(sha512);
}

std::vector<Json> FakeMarketplace::stores() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stores;
}

std::vector<Json> FakeMarketplace::resources() const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<Json> out;
    for (const ItemRecord& item : m_impl->items) {
        out.push_back(Json{{"resource_id", item.resource_id},
                           {"store_id", item.store_id},
                           {"source", item.source},
                           {"source_id", item.source_id},
                           {"kind", item.kind},
                           {"row", item.row}});
    }
    return out;
}

std::vector<Json> FakeMarketplace::reviews_of(const std::string& resource_id) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->reviews.find(resource_id);
    return it == m_impl->reviews.end() ? std::vector<Json>{} : it->second;
}

std::vector<Json> FakeMarketplace::questions_of(const std::string& resource_id) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->questions.find(resource_id);
    return it == m_impl->questions.end() ? std::vector<Json>{} : it->second;
}

std::vector<StoredFile> FakeMarketplace::stored_files() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->files;
}

std::vector<FakeRequest> FakeMarketplace::log() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<FakeRequest> FakeMarketplace::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : m_impl->log) {
        if (r.method == method && path_matches(path, r.path)) {
            out.push_back(r);
        }
    }
    return out;
}

void FakeMarketplace::clear_log() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

void FakeMarketplace::override_route(const std::string& method, const std::string& path, FakeAnswer answer,
                                     int occurrence) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rules.push_back(Rule{method, path, occurrence, 0, std::move(answer), FakeFault{}});
}

void FakeMarketplace::fault(const std::string& method, const std::string& path, FakeFault fault, int occurrence) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rules.push_back(Rule{method, path, occurrence, 0, std::nullopt, fault});
}

void FakeMarketplace::override_with_fault(const std::string& method, const std::string& path, FakeAnswer answer,
                                          FakeFault fault, int occurrence) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rules.push_back(Rule{method, path, occurrence, 0, std::move(answer), fault});
}

void FakeMarketplace::drop_all(bool on) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->drop_everything = on;
}

void FakeMarketplace::drop_connections() { drop_connection(m_impl->port, -1); }

void FakeMarketplace::clear_scripts() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rules.clear();
    m_impl->drop_everything = false;
}

void FakeMarketplace::on_request(std::function<void(const FakeRequest&)> callback) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->request_callback = std::move(callback);
}

void FakeMarketplace::on_import_stored(std::function<void(const Json&, const Json&)> callback) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->import_callback = std::move(callback);
}

void FakeMarketplace::on_put_bytes(std::uint64_t bytes, std::function<void(const FakeRequest&)> callback) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->put_watches.push_back(PutWatch{bytes, std::move(callback)});
}

void FakeMarketplace::on_file_stored(std::function<void(const StoredFile&)> callback) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->file_callback = std::move(callback);
}

void FakeMarketplace::on_log_line(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->line_callback = std::move(callback);
}

// ---------------------------------------------------------------------------------------
// Raw TCP listeners

namespace {

class TcpServer {
public:
    using Handler = std::function<void(int fd)>;

    bool start(Handler handler) {
        ignore_sigpipe();
        m_handler = std::move(handler);
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        if (m_listen < 0) {
            return false;
        }
        int yes = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 64) != 0) {
            return false;
        }
        socklen_t length = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_accepting = std::thread([this] { accept_loop(); });
        return true;
    }

    void stop() {
        m_stopping = true;
        if (m_accepting.joinable()) {
            m_accepting.join();
        }
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads) {
            t.join();
        }
        if (m_listen >= 0) {
            close(m_listen);
            m_listen = -1;
        }
    }

    ~TcpServer() { stop(); }

    int port() const { return m_port; }
    bool stopping() const { return m_stopping; }

    // Reads a request head and its Content-Length body. False when nothing complete came.
    bool read_request(int fd, std::string& out) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        char buffer[65536];
        while (!m_stopping && std::chrono::steady_clock::now() < deadline) {
            if (head_end != std::string::npos && out.size() >= head_end + 4 + wanted) {
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            out.append(buffer, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) {
                head_end = out.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    wanted = content_length(out.substr(0, head_end));
                }
            }
        }
        return head_end != std::string::npos && out.size() >= head_end + 4 + wanted;
    }

    static std::size_t content_length(const std::string& head) {
        std::size_t from = 0;
        while (from < head.size()) {
            const auto end = head.find("\r\n", from);
            const std::string line = head.substr(from, end == std::string::npos ? std::string::npos : end - from);
            const auto colon = line.find(':');
            if (colon != std::string::npos && iequals(line.substr(0, colon), "Content-Length")) {
                return static_cast<std::size_t>(std::strtoull(line.c_str() + colon + 1, nullptr, 10));
            }
            if (end == std::string::npos) {
                break;
            }
            from = end + 2;
        }
        return 0;
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    void accept_loop() {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([this, fd] {
                m_handler(fd);
                close(fd);
            });
        }
    }

    Handler m_handler;
    int m_listen = -1;
    int m_port = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_accepting;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

}  // namespace

struct RawCaptureListener::Impl {
    TcpServer server;
    mutable std::mutex mutex;
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::vector<std::string> requests;
    std::size_t connections = 0;
    std::uint64_t bytes = 0;
};

RawCaptureListener::RawCaptureListener() : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.server.start([&impl](int fd) {
        {
            std::lock_guard lock(impl.mutex);
            ++impl.connections;
        }
        std::string request;
        const bool complete = impl.server.read_request(fd, request);
        std::string response;
        {
            std::lock_guard lock(impl.mutex);
            impl.bytes += request.size();
            if (!request.empty()) {
                impl.requests.push_back(request);
            }
            response = impl.response;
        }
        if (complete) {
            TcpServer::send_all(fd, response);
        }
        shutdown(fd, SHUT_WR);
    });
}

RawCaptureListener::~RawCaptureListener() { stop(); }
int RawCaptureListener::port() const { return m_impl->server.port(); }
std::string RawCaptureListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void RawCaptureListener::set_response(std::string raw_response) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->response = std::move(raw_response);
}

std::vector<std::string> RawCaptureListener::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t RawCaptureListener::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->connections;
}

std::uint64_t RawCaptureListener::bytes_seen() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->bytes;
}

void RawCaptureListener::stop() { m_impl->server.stop(); }

struct RecordingProxy::Impl {
    TcpServer server;
    mutable std::mutex mutex;
    std::vector<std::string> lines;

    void serve(int fd);
};

void RecordingProxy::Impl::serve(int fd) {
    std::string request;
    if (!server.read_request(fd, request)) {
        return;
    }
    const auto line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    // "METHOD http://host:port/path HTTP/1.1"
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string::npos || last_space <= first_space) {
        return;
    }
    const std::string method = line.substr(0, first_space);
    const std::string url = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string version = line.substr(last_space + 1);
    if (url.rfind("http://", 0) != 0) {
        TcpServer::send_all(fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const auto host_end = url.find('/', 7);
    const std::string authority = url.substr(7, host_end == std::string::npos ? std::string::npos : host_end - 7);
    const std::string path = host_end == std::string::npos ? "/" : url.substr(host_end);
    const auto colon = authority.rfind(':');
    const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        TcpServer::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const int upstream = socket(AF_INET, SOCK_STREAM, 0);
    const bool connected = upstream >= 0 && connect(upstream, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) {
        if (upstream >= 0) {
            close(upstream);
        }
        TcpServer::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Rewrite to origin form, one request per connection.
    const auto head_end = request.find("\r\n\r\n");
    std::string head = method + " " + path + " " + version + "\r\n";
    std::size_t from = line_end + 2;
    while (from < head_end) {
        const auto end = request.find("\r\n", from);
        const std::string header = request.substr(from, end - from);
        const auto name = header.substr(0, header.find(':'));
        if (!iequals(name, "Connection") && !iequals(name, "Proxy-Connection")) {
            head += header + "\r\n";
        }
        from = end + 2;
    }
    head += "Connection: close\r\n\r\n";
    TcpServer::send_all(upstream, head);
    TcpServer::send_all(upstream, std::string_view(request).substr(head_end + 4));
    char buffer[65536];
    while (!server.stopping()) {
        pollfd p{upstream, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || !TcpServer::send_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
            break;
        }
    }
    close(upstream);
    shutdown(fd, SHUT_WR);
}

RecordingProxy::RecordingProxy() : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.server.start([&impl](int fd) { impl.serve(fd); });
}

RecordingProxy::~RecordingProxy() { stop(); }
int RecordingProxy::port() const { return m_impl->server.port(); }
std::string RecordingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> RecordingProxy::request_lines() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lines;
}

void RecordingProxy::stop() { m_impl->server.stop(); }

// ---------------------------------------------------------------------------------------

ScopedEnv::ScopedEnv() {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy"}) {
        unset(name);
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
}

}  // namespace vd::test
