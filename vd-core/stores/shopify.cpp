#include "vd-core/stores/shopify.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/drafts/scores.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/stores/json_values.hpp"
#include "vd-core/stores/matching.hpp"
#include "vd-core/stores/review_texts.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <array>
#include <charconv>
#include <unordered_map>

namespace vd::stores {

namespace {

constexpr int MOST_RETRIES = 8;
constexpr std::size_t MOST_IMAGES = 10;
constexpr std::size_t MESSAGE_CHARS = 200;

bool bool_or_false(const Json* object, const char* key) {
    const Json* value = object == nullptr ? nullptr : json_member(*object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

const Json* first_node(const Json& object, const char* key) {
    const Json* holder = json_member(object, key);
    const Json* nodes = holder == nullptr ? nullptr : json_member(*holder, "nodes");
    return nodes != nullptr && nodes->is_array() && !nodes->empty() ? &nodes->front() : nullptr;
}

// The shortest plain decimal that reads back to the same double ("12", "12.5").
std::string plain_decimal(double value) {
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return result.ec == std::errc() ? std::string(buffer.data(), result.ptr) : std::string();
}

std::optional<std::string> product_number(const Json& node) {
    const Json* id = json_member(node, "id");
    if (id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
    const std::string& text = id->get_ref<const std::string&>();
    const auto slash = text.rfind('/');
    std::string number = slash == std::string::npos ? text : text.substr(slash + 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return number;
}

std::optional<ShopifyProduct> read_product(const Json& node) {
    auto id = product_number(node);
    if (!id) {
        return std::nullopt;
    }
    ShopifyProduct product;
    product.id = std::move(*id);
    product.handle = json_text_or_empty(node, "handle");
    product.title = json_text_or_empty(node, "title");
    product.description_html = json_text_or_empty(node, "descriptionHtml");
    product.product_type = json_text_or_empty(node, "productType");
    if (const Json* tags = json_member(node, "tags"); tags != nullptr && tags->is_array()) {
        for (const Json& tag : *tags) {
            if (tag.is_string()) {
                product.tags.push_back(tag.get<std::string>());
            }
        }
    }
    product.status = json_text_or_empty(node, "status");
    const Json* media = json_member(node, "media");
    const Json* media_nodes = media == nullptr ? nullptr : json_member(*media, "nodes");
    if (media_nodes != nullptr && media_nodes->is_array()) {
        for (const Json& item : *media_nodes) {
            if (product.images.size() == MOST_IMAGES) {
                break;
            }
            const Json* image = json_member(item, "image");
            const Json* url = image == nullptr ? nullptr : json_member(*image, "url");
            if (url != nullptr && url->is_string()) {
                product.images.push_back(url->get<std::string>());
            }
        }
    }
    if (const Json* url = json_member(node, "onlineStoreUrl"); url != nullptr && url->is_string()) {
        product.online_store_url = url->get<std::string>();
    }
    if (const Json* variant = first_node(node, "variants")) {
        if (const Json* price = json_member(*variant, "price")) {
            if (price->is_string()) {
                product.price = price->get<std::string>();
            } else if (price->is_number()) {
                product.price = plain_decimal(price->get<double>());
            }
        }
        product.requires_shipping = bool_or_false(json_member(*variant, "inventoryItem"), "requiresShipping");
    }
    product.is_gift_card = bool_or_false(&node, "isGiftCard");
    return product;
}

// The message of the first error, cut to 200 characters, the token gone on both sides of the cut.
std::string first_error_message(const Json& errors, std::string_view token) {
    if (!errors.is_array() || errors.empty()) {
        return {};
    }
    const std::string message = upload::redact_api_key(json_text_or_empty(errors.front(), "message"), token);
    return upload::redact_api_key(util::char_prefix(message, MESSAGE_CHARS), token);
}

bool is_throttled(const Json& answer) {
    const Json* errors = json_member(answer, "errors");
    if (errors == nullptr || !errors->is_array()) {
        return false;
    }
    for (const Json& error : *errors) {
        const Json* extensions = json_member(error, "extensions");
        const Json* code = extensions == nullptr ? nullptr : json_member(*extensions, "code");
        if (code != nullptr && code->is_string() && code->get_ref<const std::string&>() == "THROTTLED") {
            return true;
        }
    }
    return false;
}

struct PageReader {
    const upload::HttpAgent& agent;
    const RedirectPolicy& policy;
    const std::string& url;
    std::string_view token;
    const StoreReadEnv& env;

    Result<Json, StoreReadError> fetch(const std::optional<std::string>& cursor) const {
        Json body = Json::object();
        body["query"] = std::string(SHOPIFY_PRODUCTS_QUERY);
        body["variables"] = Json::object();
        body["variables"]["after"] = cursor ? Json(*cursor) : Json(nullptr);
        const std::string sent = util::dump_compact(body);
        const upload::HttpHeaders headers = {{std::string(SHOPIFY_TOKEN_HEADER), std::string(token)},
                                             {"Content-Type", "application/json"},
                                             {"Accept", "application/json"}};
        for (int retries = 0;; ++retries) {
            auto answer = follow_post(agent, url, headers, sent, env.shopify_body_limit, policy);
            if (!answer) {
                return fail(StoreReadError::failed("Could not reach Shopify: " +
                                                   upload::redact_api_key(answer.error().message, token)));
            }
            const std::uint16_t status = answer->status;
            if (status == 401 || status == 403) {
                return fail(StoreReadError::sign_in_rejected());
            }
            Json parsed(nullptr);
            if (!answer->body_failed) {
                if (auto read = util::parse_json(answer->body)) {
                    parsed = std::move(*read);
                }
            }
            const bool retry = status == 429 ? true : is_throttled(parsed);
            if (retry && retries < MOST_RETRIES) {
                env.sleeper->sleep_for(std::chrono::seconds(2 * retries + 2));
                continue;
            }
            if (status != 200) {
                return fail(StoreReadError::failed("Shopify answered HTTP " + std::to_string(status) + "."));
            }
            if (const Json* errors = json_member(parsed, "errors")) {
                return fail(StoreReadError::failed("Shopify refused the product list: " +
                                                   first_error_message(*errors, token)));
            }
            const auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
            if (data == parsed.end()) {
                return fail(StoreReadError::failed("Shopify sent an answer this app cannot read."));
            }
            return std::move(*data);
        }
    }
};

}  // namespace

void report_progress(const ReadProgress& progress, std::string_view step, std::uint64_t done) noexcept {
    if (!progress) {
        return;
    }
    try {
        progress(step, done);
    } catch (...) {
        // A report is never a reason to fail a read.
    }
}

Result<ShopifyCatalog, StoreReadError> read_shopify_products(std::string_view store_address, std::string_view token,
                                                             const ReadProgress& progress, const StoreReadEnv& env) {
    while (!store_address.empty() && store_address.back() == '/') {
        store_address.remove_suffix(1);
    }
    const bool plain = env.allow_loopback_store && upload::is_loopback_http_address(store_address);
    const upload::HttpAgent agent(store_agent_settings(env, plain));
    RedirectPolicy policy;
    policy.bound_headers = {std::string(SHOPIFY_TOKEN_HEADER)};
    const std::string url = std::string(store_address) + "/admin/api/" + std::string(SHOPIFY_API_VERSION) + "/graphql.json";
    const PageReader reader{agent, policy, url, token, env};

    ShopifyCatalog catalog;
    std::optional<std::string> cursor;
    while (true) {
        const Json data = VD_TRY(reader.fetch(cursor));
        if (catalog.shop_name.empty()) {
            const Json* shop = json_member(data, "shop");
            catalog.shop_name = shop == nullptr ? std::string() : json_text_or_empty(*shop, "name");
            catalog.currency_code = shop == nullptr ? std::string() : json_text_or_empty(*shop, "currencyCode");
        }
        const Json* products = json_member(data, "products");
        const Json* nodes = products == nullptr ? nullptr : json_member(*products, "nodes");
        if (nodes != nullptr && nodes->is_array()) {
            for (const Json& node : *nodes) {
                if (auto product = read_product(node)) {
                    catalog.products.push_back(std::move(*product));
                }
            }
        }
        report_progress(progress, "products", catalog.products.size());

        const Json* page_info = products == nullptr ? nullptr : json_member(*products, "pageInfo");
        const Json* more = page_info == nullptr ? nullptr : json_member(*page_info, "hasNextPage");
        const Json* end_cursor = page_info == nullptr ? nullptr : json_member(*page_info, "endCursor");
        if (more == nullptr || !more->is_boolean() || !more->get<bool>() || end_cursor == nullptr ||
            !end_cursor->is_string()) {
            break;
        }
        std::string next = end_cursor->get<std::string>();
        if (cursor && next == *cursor) {
            break;
        }
        cursor = std::move(next);
    }
    return catalog;
}

// ---- products to drafts ----

namespace {

constexpr std::size_t PREVIEWS_SKIPPED = 1;
constexpr std::size_t MOST_PREVIEWS = 5;

std::optional<std::string> shopify_left_out_note(const ShopifyProduct& product, bool has_file) {
    if (product.is_gift_card) return "This is a gift card on Shopify, so it starts left out.";
    if (product.requires_shipping) {
        return "Shopify ships this as a physical item, so it starts left out. Veldramart sells downloads only.";
    }
    if (drafts::equals_ignore_case(product.status, "archived")) {
        return "This product is archived on Shopify, so it starts left out.";
    }
    if (!has_file) return "We couldn't find a file named like this product. Choose the file you sell.";
    return std::nullopt;
}

std::string shopify_subject(const ShopifyProduct& product) {
    if (auto subject = drafts::subject_from_name(product.product_type)) return *subject;
    for (const std::string& tag : product.tags) {
        if (auto subject = drafts::subject_from_name(tag)) return *subject;
    }
    return {};
}

}  // namespace

std::string join_with_spaces(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        if (&text != texts.data()) out += ' ';
        out += text;
    }
    return out;
}

std::string title_paragraph(std::string_view title) {
    return "<p>" + util::escape_html(util::trim(title)) + "</p>";
}

std::optional<std::string> store_resource_type(std::string_view product_type, const std::vector<std::string>& tags) {
    const std::string_view type = util::trim(product_type);
    for (const std::string_view name : format::RESOURCE_TYPES) {
        if (drafts::equals_ignore_case(name, type)) return std::string(name);
        for (const std::string& tag : tags) {
            if (drafts::equals_ignore_case(name, tag)) return std::string(name);
        }
    }
    return std::nullopt;
}

void set_store_pictures(drafts::ProductDraft& product, const std::filesystem::path& root, const PictureMap& pictures,
                        std::string_view id) {
    product.pictures.clear();
    if (const auto entry = pictures.find(id); entry != pictures.end()) {
        for (const std::filesystem::path& picture : entry->second) {
            product.pictures.push_back(drafts::make_relative_path(root, picture));
        }
    }
    product.cover.reset();
    if (!product.pictures.empty()) product.cover = product.pictures.front();
    product.previews = drafts::take_window(product.pictures, PREVIEWS_SKIPPED, MOST_PREVIEWS);
}

drafts::FolderDraft shopify_products_to_drafts(const std::filesystem::path& root, std::string_view origin,
                                               std::string_view store_name, const std::vector<ShopifyProduct>& products,
                                               const PictureMap& pictures) {
    // Each title's words and each file's parts are worked out once, not once per pair.
    std::vector<std::optional<std::vector<std::string>>> title_words(products.size());
    std::unordered_map<std::string, drafts::FileNameWords> file_parts;
    const SoldFileMatch match =
        match_sold_files(root, products.size(), [&](std::size_t p, const std::filesystem::path& file) {
            if (!title_words[p]) title_words[p] = drafts::name_words(products[p].title);
            auto parts = file_parts.find(file.native());
            if (parts == file_parts.end()) {
                parts = file_parts.emplace(file.native(), drafts::file_name_words(root, file)).first;
            }
            return drafts::score_file_words(*title_words[p], products[p].handle, parts->second);
        });

    drafts::FolderDraft draft;
    draft.root = root;
    draft.store_name = std::string(store_name);
    draft.source = "shopify";
    draft.origin = std::string(origin);
    draft.products.reserve(products.size());
    FileChoices choices(root, match);
    for (std::size_t p = 0; p < products.size(); ++p) {
        const ShopifyProduct& product = products[p];
        drafts::ProductDraft out;
        out.folder = product.handle.empty() ? product.id : product.handle;
        out.source_id = product.id;
        out.title = std::string(util::trim(product.title));
        const std::string_view html = util::trim(product.description_html);
        out.description = html.empty() ? title_paragraph(product.title) : std::string(html);
        if (product.price) out.price_cents = parse_price_cents(*product.price);
        out.subject = shopify_subject(product);
        if (const std::string_view type = util::trim(product.product_type); !type.empty()) {
            out.subject_folder = std::string(type);
        }
        out.grades = drafts::parse_grades(product.title + " " + product.product_type + " " +
                                          join_with_spaces(product.tags));
        out.resource_type = store_resource_type(product.product_type, product.tags);
        set_store_pictures(out, root, pictures, product.id);
        fill_sold_fields(out, root, match, p, choices);
        out.note = shopify_left_out_note(product, out.sold_file.has_value());
        out.include = !out.note.has_value();
        draft.products.push_back(std::move(out));
    }
    return draft;
}

}  // namespace vd::stores
