// File: tests/support/fake_marketplace.hpp
// A fake of the Veldramart marketplace API on 127.0.0.1 (random port), for tests and for the
// standalone `fake-marketplace` program. It keeps state the way the uploader expects the
// marketplace to, logs every request, and misbehaves on demand. Also here: a raw-capture
// listener (records the exact bytes a client sends) and a recording HTTP proxy.
//
// Rules it plays:
// - Keys ("X-Veldramart-Api-Key"): missing, empty or unknown -> 401; a free-plan key -> 403;
//   a switched-off key -> 410 with its message. GET "/shopify/connect" and "/etsy/connect"
//   need no key and answer 400 (the services are available) when a query key is missing.
// - Sign-in: GET "/shopify/connect?shop=&challenge=&port=" and "/etsy/connect?challenge=&port="
//   answer 302 to "http://127.0.0.1:{port}/{store}/done?grant=G" (G bound to the challenge and
//   shop), or "?error={code}" while set_sign_in_error holds one. POST "/{store}/redeem"
//   {"grant", "verifier"}: 200 with the tokens (set_sign_in_tokens, else fresh ones with
//   "expires_in" 3600) for a known, unused grant whose challenge is
//   base64url(SHA-256(verifier)); else 400 {"error":"grant_refused"}. POST "/shopify/refresh"
//   {"shop", "refresh_token"} and "/etsy/refresh" {"refresh_token"}: 200 with fresh tokens for
//   a refresh token it issued, else 400 {"error":"reconnect_shopify"} / "reconnect_etsy".
// - Etsy proxy: GET "/etsy/api/v3/application/..." (users/me, shops/{id}, its listings by
//   state, limit and offset, a listing's files, reviews) from a data set; a bad key 401 with
//   "invalid_api_key", a wrong "X-Etsy-Token" 401 without it (see fake_marketplace_etsy.hpp).
// - Stores: GET "/stores" lists them; POST "/stores" creates one (201, never de-duplicated;
//   the body must be an object), ids "st_1", "st_2", ...
// - POST "/stores/{id}/bulk-imports" (unknown store -> 404; not format_version 1 -> 422
//   with status "rejected"). The answer: "status" ("completed", or "partial" when a listing
//   failed), "import_id" ("imp_N"), "listings", "files", "slot_failures" ({}), plus
//   "reviews_ignored" and "q_and_a" as below. Which rows are items:
//   - a document with "reviews" or "q-and-a" carries its resource or bundle row as a
//     reference; with "bundles", the bundle is the item and the resource rows are references;
//     otherwise each resource row is an item, and a "stores" row is that store's page.
//   - an item is keyed by (source, source_id): source is the first "name_values" entry named
//     "source" with a non-blank text value. Seen before: listing "skipped" with its
//     "resource_id" and the reason "A resource with this source id already exists.".
//     No source_id: "failed", field "source_id". A "standards" label outside the catalog
//     (see set_standards_catalog; every label is in it by default): "failed", field
//     "standards", "{label} is not a standard in the catalog." (the first such label only).
//     Otherwise "imported" with a new "resource_id" ("res_N").
//   - files of an imported or existing item (banner_path, cover_path, file_path, logo_path,
//     preview_pdf_path, preview_video_path, previews; roles "banner", "cover", "file",
//     "logo", "preview_pdf", "preview_video", "preview"): a held file is "received" — for
//     file_path by the row's "file_sha512" when given, else by (item, path) — any other
//     gets status "pending", "store_id", "import_id", "item" and an "upload_path"
//     "/stores/{}/bulk-imports/{}/files/{}". A store page's files have the store_key as
//     their "source_id".
//   - a review (its item found by source_id among stored items) is kept once per item and
//     "review_source_id", or, without one, per trimmed "body"; while set_reviews_ignored
//     holds a value it is answered under "reviews_ignored" and nothing is kept.
//   - questions: "q_and_a" entries {"row", "status", "question_id"} — "imported", or
//     "skipped" for a question the item has (trimmed text); "failed" with a "reason" when
//     the item is unknown or the question empty. set_omit_q_and_a leaves the list out.
// - PUT to an upload path (unknown -> 404): needs Content-Length (else 411; a body of
//   another length -> 400); the body is hashed while it streams and never kept. A digest
//   other than the row's "file_sha512" answers 200 with file status "rejected"; otherwise
//   200 with {"file": {"status": "received", "path", "size", "sha512"}}, and the file is
//   held from then on (by digest and by item and path).
// - Items, files, reviews and questions are shared by every paid key; agreements are kept
//   per key.
// - GET "/resources/{id}/reviews": {"reviews": [{"review_id", "body", ...}]} (404 unknown).
// - POST "/bulk-import/validate": 200 {"valid", "problems": [{"field", "message"}]} with the
//   checks of an import, nothing kept.
// - POST "/v1/vdbulk/agreements": 201 {"recorded": true} (200 when already on file); 409
//   with "recorded" false when "agreement_sha256" is not 64 lower-case hex digits (or not
//   the one set with set_agreement_sha256), "package_id" is not a text, or a "notice" is
//   malformed. GET "/v1/vdbulk/agreements?agreement_sha256=X": {"accepted": bool} for the key.
// - Anything else: 404.
//
// Log: method, path, target, headers (without cpp-httplib's REMOTE_*/LOCAL_* entries), the
// raw and parsed body; for a PUT only the size and SHA-512.
//
// Threads: every public member may be called from any thread, also from the callbacks,
// which run on the server's threads without the fake's lock held.
#pragma once

#include "vd-core/util/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vd::test {

inline constexpr const char* FAKE_PAID_KEY = "test-key";
inline constexpr const char* FAKE_FREE_KEY = "free-plan-key";

enum class KeyKind : std::uint8_t { Paid, FreePlan, SwitchedOff };

struct FakeRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw_body;            // empty for a PUT
    std::optional<Json> json_body;   // when the body parsed as JSON
    std::uint64_t put_size = 0;      // PUT only
    std::string put_sha512;          // PUT only

    // The first header of that name (any letter case), or nullopt.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct StoredFile {
    std::string resource_id;  // or "store:{id}" for a store page file
    std::string path;
    std::uint64_t size = 0;
    std::string sha512;
};

// A scripted answer in place of the route's own.
struct FakeAnswer {
    FakeAnswer() = default;
    FakeAnswer(int status_, std::string body_, std::string content_type_ = "application/json",
               std::vector<std::pair<std::string, std::string>> headers_ = {})
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)),
          headers(std::move(headers_)) {}

    int status = 200;
    std::string body;  // raw bytes: HTML, invalid UTF-8, blank, anything
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this many 'x' bytes instead (huge bodies without a huge string).
    std::optional<std::uint64_t> filler_size;
};

struct FakeFault {
    enum class Kind : std::uint8_t {
        None,
        DropBeforeAnswer,  // close the connection without a byte of answer
        DropAfterBytes,    // send the head and `bytes` body bytes, then close
        Delay,             // wait `delay`, then answer
        StallMidBody,      // send the head and `bytes` body bytes, then wait `delay`
                           // (zero: until stop) before the rest
    };
    Kind kind = Kind::None;
    std::size_t bytes = 0;
    std::chrono::milliseconds delay{0};
};

class FakeMarketplace {
public:
    // Paid FAKE_PAID_KEY and FreePlan FAKE_FREE_KEY are known from the start.
    FakeMarketplace();
    // port 0 picks a free port.
    explicit FakeMarketplace(int port, bool default_keys = true);
    ~FakeMarketplace();
    FakeMarketplace(const FakeMarketplace&) = delete;
    FakeMarketplace& operator=(const FakeMarketplace&) = delete;

    [[nodiscard]] bool running() const;
    [[nodiscard]] int port() const;
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:PORT"
    // Releases stalls and delays at once, then stops serving. Idempotent.
    void stop();

    // ---- keys and switches
    void add_key(const std::string& key, KeyKind kind = KeyKind::Paid, const std::string& message = "");
    void set_standards_catalog(std::optional<std::set<std::string>> labels);
    void set_reviews_ignored(std::optional<Json> value);
    void set_omit_q_and_a(bool omit);
    void set_agreement_sha256(std::optional<std::string> digest);
    // store "shopify" or "etsy"; nullopt clears.
    void set_sign_in_error(const std::string& store, std::optional<std::string> code);
    void set_sign_in_tokens(const std::string& store, std::optional<Json> tokens);
    // The Etsy proxy's data set and the access token it takes (fake_marketplace_etsy.hpp).
    void set_etsy_data(Json data);
    void set_etsy_token(const std::string& token);

    // ---- state
    // Adds a store as if created earlier; returns its id.
    std::string add_store(const std::string& name, bool active = true);
    // Marks a file digest as held (listed "received" by "file_sha512").
    void hold_digest(const std::string& sha512);
    [[nodiscard]] std::vector<Json> stores() const;
    [[nodiscard]] std::vector<Json> resources() const;       // {"resource_id", "store_id", "source", "source_id", "row"}
    [[nodiscard]] std::vector<Json> reviews_of(const std::string& resource_id) const;
    [[nodiscard]] std::vector<Json> questions_of(const std::string& resource_id) const;
    [[nodiscard]] std::vector<StoredFile> stored_files() const;
    [[nodiscard]] std::vector<FakeRequest> log() const;
    // Requests of that method whose path is `path` or matches it with "*" for one segment.
    [[nodiscard]] std::vector<FakeRequest> requests(const std::string& method, const std::string& path) const;
    void clear_log();

    // ---- scripting. `path` may hold "*" for one path segment. occurrence 0: every matching
    // request; N: only the Nth matching request counted from when the rule was added (from 1).
    // Every matching rule counts each request; the first rule that fires answers it.
    void override_route(const std::string& method, const std::string& path, FakeAnswer answer, int occurrence = 0);
    void fault(const std::string& method, const std::string& path, FakeFault fault, int occurrence = 0);
    void override_with_fault(const std::string& method, const std::string& path, FakeAnswer answer,
                             FakeFault fault, int occurrence = 0);
    void drop_all(bool on);
    // Shuts down every connection open now: a request or answer in flight breaks off.
    void drop_connections();
    void clear_scripts();

    // ---- callbacks at named moments (run on the server thread, fake unlocked)
    void on_request(std::function<void(const FakeRequest&)> callback);
    // An import was stored; its answer is about to be sent.
    void on_import_stored(std::function<void(const Json& document, const Json& answer)> callback);
    // `bytes` bytes of a PUT body have arrived (once per PUT that reaches it).
    void on_put_bytes(std::uint64_t bytes, std::function<void(const FakeRequest&)> callback);
    // A file was stored; its answer is about to be sent.
    void on_file_stored(std::function<void(const StoredFile&)> callback);
    // A line per request, for the standalone program.
    void on_log_line(std::function<void(const std::string&)> callback);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Accepts connections on 127.0.0.1 (random port), records the raw bytes of each request
// (head and Content-Length body), answers with a fixed response and closes.
class RawCaptureListener {
public:
    RawCaptureListener();
    ~RawCaptureListener();
    RawCaptureListener(const RawCaptureListener&) = delete;
    RawCaptureListener& operator=(const RawCaptureListener&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string base_url() const;
    // Default: 200 with the body "{}".
    void set_response(std::string raw_response);
    [[nodiscard]] std::vector<std::string> requests() const;
    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] std::uint64_t bytes_seen() const;
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// A plain-HTTP forward proxy on 127.0.0.1 (random port): records each request line and
// forwards it to its absolute URL with "Connection: close".
class RecordingProxy {
public:
    RecordingProxy();
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string url() const;  // "http://127.0.0.1:PORT"
    [[nodiscard]] std::vector<std::string> request_lines() const;
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Sets or clears environment variables for the life of the object, restoring them after.
// By default clears every proxy variable, as the client's tests need.
class ScopedEnv {
public:
    ScopedEnv();
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    void save(const std::string& name);
};

}  // namespace vd::test
