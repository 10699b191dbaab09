#include "vd-core/format/validate.hpp"

#include "vd-core/format/field_formats.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vd::format {
namespace {

using TextPair = std::pair<std::string, std::string>;

struct TextPairHash {
    std::size_t operator()(const TextPair& pair) const noexcept {
        return ItemPairHash{}(ItemPair{pair.first, pair.second});
    }
};

using TextPairSet = std::unordered_set<TextPair, TextPairHash>;

struct FindingPlace {
    std::string file;
    std::optional<std::uint64_t> row;
    std::string column;
    friend bool operator==(const FindingPlace&, const FindingPlace&) = default;
};

struct FindingPlaceHash {
    std::size_t operator()(const FindingPlace& place) const noexcept {
        std::size_t hash = ItemPairHash{}(ItemPair{place.file, place.column});
        const std::size_t row = place.row ? std::hash<std::uint64_t>{}(*place.row) + 1 : 0;
        return hash ^ (row + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
    }
};

// The places (file, row, column) of a growing list of findings, so that the required-value
// rule needs no scan of the whole list per missing cell. Catches up with whatever was
// appended since the last lookup, whoever appended it.
class FindingIndex {
public:
    bool holds(const std::vector<SetIssue>& findings, const FindingPlace& place) {
        for (; m_indexed < findings.size(); ++m_indexed) {
            const SetIssue& issue = findings[m_indexed];
            m_places.insert(FindingPlace{issue.file, issue.row, issue.column});
        }
        return m_places.contains(place);
    }

private:
    std::unordered_set<FindingPlace, FindingPlaceHash> m_places;
    std::size_t m_indexed = 0;
};

const std::vector<ImportRow>& rows_of(const ImportSet& set, std::string_view table) {
    static const std::vector<ImportRow> none;
    const auto it = set.tables.find(std::string(table));
    return it == set.tables.end() ? none : it->second;
}

const Json* cell(const ImportRow& row, std::string_view column) {
    if (!row.cells.is_object()) return nullptr;
    const auto it = row.cells.find(column);
    return it == row.cells.end() ? nullptr : &*it;
}

const std::string* text_cell(const ImportRow& row, std::string_view column) {
    const Json* value = cell(row, column);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// nlohmann converts an out-of-range unsigned or a fraction silently, so the type and range
// are tested first.
std::optional<std::int64_t> whole_number(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// The text items of a list column; a value that is not a list has none.
std::vector<std::string_view> text_items(const ImportRow& row, std::string_view column) {
    std::vector<std::string_view> items;
    const Json* value = cell(row, column);
    if (value == nullptr || !value->is_array()) return items;
    for (const Json& item : *value) {
        if (item.is_string()) items.emplace_back(item.get_ref<const std::string&>());
    }
    return items;
}

std::string member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void check_required_values(const ImportRow& row, std::string_view file_label,
                           const std::vector<std::string_view>& columns, std::vector<SetIssue>& findings,
                           FindingIndex& index) {
    for (const std::string_view column : columns) {
        if (cell(row, column) != nullptr) continue;
        if (index.holds(findings, FindingPlace{std::string(file_label), row.row, std::string(column)})) continue;
        findings.push_back(new_set_issue(file_label, row.row, column, "required value is empty"));
    }
}

constexpr std::size_t MAX_CATEGORIES = 512;
constexpr std::size_t MAX_QUESTION = 1000;
constexpr std::size_t MAX_RESPONSE = 10000;

class Validation {
public:
    Validation(const ImportSet& set, const std::unordered_set<std::string>& uploaded_ids,
               const OtherParts& other_parts)
        : m_set(set), m_uploaded_ids(uploaded_ids), m_other_parts(other_parts) {}

    std::vector<SetIssue> run() {
        compute_digests();
        const std::string stores_label = file_name_of_table(m_set, "stores");
        for (const ImportRow& row : rows_of(m_set, "stores")) check_store_row(row, stores_label);
        check_stores_table(stores_label);
        for (const std::string_view table : {std::string_view("resources"), std::string_view("bundles")}) {
            const std::string label = file_name_of_table(m_set, table);
            for (const ImportRow& row : rows_of(m_set, table)) check_product_row(row, table, label);
        }

        m_resource_ids = collect_source_ids(m_set, "resources");
        m_bundle_ids = collect_source_ids(m_set, "bundles");
        m_resource_pairs = collect_source_pairs(m_set, "resources");
        m_bundle_pairs = collect_source_pairs(m_set, "bundles");
        check_package();
        {
            const std::string label = file_name_of_table(m_set, "bundles");
            for (const ImportRow& row : rows_of(m_set, "bundles")) check_bundle_items(row, label);
        }
        {
            const std::string label = file_name_of_table(m_set, "reviews");
            for (const ImportRow& row : rows_of(m_set, "reviews")) check_review_row(row, label);
        }
        m_product_ids = m_resource_ids;
        m_product_ids.insert(m_bundle_ids.begin(), m_bundle_ids.end());
        {
            const std::string label = file_name_of_table(m_set, "q-and-a");
            for (const ImportRow& row : rows_of(m_set, "q-and-a")) check_question_row(row, label);
        }
        check_review_names();
        return std::move(m_findings);
    }

private:
    void add(std::string_view file, std::optional<std::uint64_t> row, std::string_view column,
             std::string_view message) {
        m_findings.push_back(new_set_issue(file, row, column, message));
    }

    void check_store_row(const ImportRow& row, const std::string& label) {
        check_required_values(row, label, required_columns("stores", m_set.json_origin), m_findings, m_index);
        if (const std::string* key = text_cell(row, "store_key")) {
            if (!store_key_pattern().matches(*key)) {
                add(label, row.row, "store_key", fmt::format("'{}' is not a valid store key", *key));
            }
            // An invalid key still names a store of the set, so references to it stay quiet.
            if (!m_store_keys.insert(*key).second) {
                add(label, row.row, "store_key", fmt::format("duplicate store_key '{}'", *key));
            }
        }
        check_set_file_paths(m_set, row, label, m_findings);

        const std::vector<std::string_view> categories = text_items(row, "categories");
        if (categories.size() > MAX_CATEGORIES) {
            add(label, row.row, "categories", fmt::format("at most {} categories", MAX_CATEGORIES));
        }
        std::unordered_set<std::string> seen;
        for (const std::string_view category : categories) {
            const std::string_view trimmed = util::trim(category);
            const std::string_view quoted = util::char_prefix(category, 40);
            if (trimmed.empty() || trimmed != category || util::char_length(category) > 80) {
                add(label, row.row, "categories",
                    fmt::format("'{}' must be 1 to 80 characters with no leading or trailing space", quoted));
            }
            if (!seen.insert(util::to_lower(category)).second) {
                add(label, row.row, "categories", fmt::format("'{}' repeats", quoted));
            }
        }

        for (const std::string_view column : {std::string_view("banner_focal_x"), std::string_view("banner_focal_y")}) {
            const auto number = whole_number(cell(row, column));
            if (number && (*number < 0 || *number > 100)) add(label, row.row, column, "must be 0 to 100");
        }
    }

    void check_stores_table(const std::string& label) {
        const std::vector<ImportRow>& rows = rows_of(m_set, "stores");
        if (rows.empty()) add(label, std::nullopt, "file", "at least one store row is needed");
        const std::string* first_logo = nullptr;
        for (const ImportRow& row : rows) {
            const std::string* logo = text_cell(row, "logo_path");
            if (logo == nullptr) continue;
            if (first_logo == nullptr) {
                first_logo = logo;
            } else if (*logo != *first_logo) {
                add(label, std::nullopt, "logo_path",
                    "every store that sets logo_path must name the same file (one photo per seller)");
                break;
            }
        }
    }

    void check_product_row(const ImportRow& row, std::string_view table, const std::string& label) {
        check_required_values(row, label, required_columns(table, m_set.json_origin), m_findings, m_index);

        const std::string* source_id = text_cell(row, "source_id");
        if (source_id != nullptr && !source_id_pattern().matches(*source_id)) {
            add(label, row.row, "source_id", fmt::format("'{}' must be 1-128 of A-Z a-z 0-9 . _ : -", *source_id));
        }

        if (const std::string* subject = text_cell(row, "subject")) {
            const bool known = *subject == "Unknown" ||
                               std::find(SUBJECT_NAMES.begin(), SUBJECT_NAMES.end(), *subject) != SUBJECT_NAMES.end();
            if (!known) add(label, row.row, "subject", fmt::format("'{}' is not a format v1 subject", *subject));
        }

        for (const std::string_view column : {std::string_view("price_cents"), std::string_view("sale_price_cents"),
                                              std::string_view("discount_price_cents"),
                                              std::string_view("additional_license_price_cents")}) {
            const auto number = whole_number(cell(row, column));
            if (number && *number < 0) add(label, row.row, column, "must not be negative");
        }

        const Json* on_sale = cell(row, "on_sale");
        if (on_sale != nullptr && on_sale->is_boolean() && on_sale->get<bool>() &&
            cell(row, "sale_price_cents") == nullptr) {
            add(label, row.row, "sale_price_cents", "on_sale is true but no sale price");
        }

        if (const std::string* store_key = text_cell(row, "store_key")) {
            if (!m_store_keys.contains(*store_key)) {
                add(label, row.row, "store_key", fmt::format("store_key '{}' is not in this set's stores", *store_key));
            }
        }

        for (const std::string_view standard : text_items(row, "standards")) {
            if (!standard_code_pattern().matches(standard)) {
                add(label, row.row, "standards", fmt::format("'{}' must be FRAMEWORK;CODE", standard));
            }
        }

        for (const std::string_view keyword : text_items(row, "keywords")) {
            if (util::char_length(keyword) > 64) {
                add(label, row.row, "keywords",
                    fmt::format("'{}...' is over 64 characters", util::char_prefix(keyword, 20)));
            }
        }

        if (const std::string* cover = text_cell(row, "cover_path")) {
            if (!is_picture_path(*cover)) add(label, row.row, "cover_path", "cover must be .png, .jpg, .jpeg or .webp");
        }

        for (const std::string_view preview : text_items(row, "previews")) {
            if (!is_picture_path(preview)) {
                add(label, row.row, "previews", fmt::format("'{}' must be .png, .jpg, .jpeg or .webp", preview));
            }
        }

        const std::string* digest = text_cell(row, "file_sha512");
        if (digest != nullptr && !sha512_hex_pattern().matches(*digest)) {
            add(label, row.row, "file_sha512", "must be 128 lowercase hex characters");
        }

        check_set_file_paths(m_set, row, label, m_findings);

        check_digest(row, label, digest);

        if (source_id != nullptr) {
            ItemPair pair{source_of_row(row.cells), *source_id};
            const auto [it, added] = m_items_seen.try_emplace(pair, label);
            if (!added) {
                add(label, row.row, "source_id",
                    fmt::format("duplicate source '{}' source_id '{}' (also in {})", pair.source, pair.source_id,
                                it->second));
            }
        }
    }

    // The product files' digests in one pass before the checks, so a ZIP part is opened once
    // for all of them rather than once per file.
    void compute_digests() {
        std::vector<std::string> names;
        std::unordered_set<std::string> seen;
        for (const std::string_view table : {std::string_view("resources"), std::string_view("bundles")}) {
            for (const ImportRow& row : rows_of(m_set, table)) {
                const std::string* path = text_cell(row, "file_path");
                if (text_cell(row, "file_sha512") == nullptr || path == nullptr) continue;
                if (!is_safe_relative_name(*path) || seen.contains(*path)) continue;
                seen.insert(*path);
                if (set_has_file(m_set.files, *path)) names.push_back(*path);
            }
        }
        auto digests = sha512_of_set_files(m_set.files, names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A vanished or unreadable file is not the seller's digest fault: no entry.
            if (digests[i]) m_file_digests.emplace(names[i], std::move(*digests[i]));
        }
    }

    void check_digest(const ImportRow& row, const std::string& label, const std::string* digest) {
        const std::string* path = text_cell(row, "file_path");
        if (digest == nullptr || path == nullptr) return;
        const auto actual = m_file_digests.find(*path);
        if (actual == m_file_digests.end()) return;
        if (actual->second != *digest) add(label, row.row, "file_sha512", "does not match the SHA-512 of file_path");
    }

    void check_package() {
        if (rows_of(m_set, "reviews").empty()) return;
        if (!rows_of(m_set, "resources").empty() || !rows_of(m_set, "bundles").empty()) return;
        add(file_name_of_table(m_set, "reviews"), std::nullopt, "file",
            "a package with reviews needs at least one resource or bundle row");
    }

    void check_bundle_items(const ImportRow& row, const std::string& label) {
        const Json* items = cell(row, "bundle_items");
        const bool is_list = items != nullptr && items->is_array();
        if (!is_list || items->size() < 2) add(label, row.row, "bundle_items", "a bundle needs at least 2 items");
        if (!is_list) return;

        const std::string where =
            m_set.part_key.empty()
                ? fmt::format("{} or already uploaded", file_name_of_table(m_set, "resources"))
                : fmt::format("{} or an earlier part", file_name_of_table(m_set, "resources"));
        ItemPairSet seen;
        for (const Json& item : *items) {
            ItemPair pair{member_text(item, "source"), member_text(item, "source_id")};
            if (pair.source.empty() || pair.source_id.empty()) {
                add(label, row.row, "bundle_items", "each item is source and source_id");
                continue;
            }
            if (!seen.insert(pair).second) {
                add(label, row.row, "bundle_items",
                    fmt::format("duplicate item source={};source_id={}", pair.source, pair.source_id));
            }
            if (m_bundle_pairs.contains(pair)) {
                add(label, row.row, "bundle_items",
                    fmt::format("'{}' is a bundle; bundles cannot contain bundles", pair.source_id));
                continue;
            }
            if (m_resource_pairs.contains(pair)) continue;
            if (m_uploaded_ids.contains(pair.source_id)) continue;
            if (const auto other = m_other_parts.find(pair); other != m_other_parts.end()) {
                const OtherPartsEntry& entry = other->second;
                if (entry.table == "bundles") {
                    add(label, row.row, "bundle_items",
                        fmt::format("'{}' is a bundle (in {}); bundles cannot contain bundles", pair.source_id,
                                    entry.part));
                } else if (entry.position == PartPosition::later) {
                    add(label, row.row, "bundle_items",
                        fmt::format("source_id '{}' is in a later part ({}); a bundle's items must be in its own "
                                    "part or an earlier one",
                                    pair.source_id, entry.part));
                }
                continue;
            }
            add(label, row.row, "bundle_items", fmt::format("source_id '{}' is not in {}", pair.source_id, where));
        }
    }

    void check_review_row(const ImportRow& row, const std::string& label) {
        check_required_values(row, label, required_columns("reviews", m_set.json_origin), m_findings, m_index);

        const std::string* source_id = text_cell(row, "source_id");
        if (source_id != nullptr && !m_resource_ids.contains(*source_id) && !m_bundle_ids.contains(*source_id)) {
            add(label, row.row, "source_id",
                fmt::format("source_id '{}' does not match a resource in this set", *source_id));
        }

        const auto rating = whole_number(cell(row, "rating"));
        if (rating && (*rating < 1 || *rating > 5)) add(label, row.row, "rating", "must be 1 to 5");

        if (const std::string* body = text_cell(row, "body"); body != nullptr && util::char_length(*body) > 5000) {
            add(label, row.row, "body", "at most 5000 characters");
        }

        if (const std::string* title = text_cell(row, "title"); title != nullptr && util::char_length(*title) > 120) {
            add(label, row.row, "title", "at most 120 characters");
        }

        if (const std::string* reviewer = text_cell(row, "reviewer")) {
            if (util::char_length(*reviewer) > 64 || contains(*reviewer, "@") || contains(*reviewer, "://")) {
                add(label, row.row, "reviewer",
                    "Teacher, or a first name and last initial; at most 64 characters, no email or link");
            }
        }

        if (const std::string* url = text_cell(row, "listing_url")) {
            // The length goes first so that an overlong text never reaches the pattern.
            if (util::char_length(*url) > 2048 || !http_address_pattern().matches(*url)) {
                add(label, row.row, "listing_url", "must be an http or https address");
            }
        }

        if (const std::string* date = text_cell(row, "reviewed_on"); date != nullptr && !is_date_or_timestamp(*date)) {
            add(label, row.row, "reviewed_on",
                "must be a real date, YYYY-MM-DD, or a timestamp ending in Z or a UTC offset");
        }

        if (const Json* reply = cell(row, "reply"); reply != nullptr && reply->is_object()) {
            const std::string body = member_text(*reply, "body");
            const std::string_view trimmed = util::trim(body);
            if (trimmed.empty() || util::char_length(trimmed) > 2000) {
                add(label, row.row, "reply", "body is 1 to 2000 characters");
            } else if (contains(trimmed, "<") || contains(trimmed, ">")) {
                add(label, row.row, "reply", "body is plain text (no markup)");
            }
            const auto replied_on = reply->find("replied_on");
            if (replied_on != reply->end() && replied_on->is_string() &&
                !is_date_or_timestamp(replied_on->get_ref<const std::string&>())) {
                add(label, row.row, "reply",
                    "replied_on must be YYYY-MM-DD or a timestamp ending in Z or a UTC offset");
            }
        }

        if (const std::string* review_id = text_cell(row, "review_source_id")) {
            TextPair key{source_id != nullptr ? *source_id : std::string(), *review_id};
            if (!review_source_id_pattern().matches(*review_id)) {
                add(label, row.row, "review_source_id", "1 to 120 letters, digits, '.', '_', ':' or '-'");
            } else if (m_review_keys.contains(key)) {
                add(label, row.row, "review_source_id", "repeats for this resource");
            }
            m_review_keys.insert(std::move(key));
        }
    }

    void check_question_row(const ImportRow& row, const std::string& label) {
        check_required_values(row, label, required_columns("q-and-a", m_set.json_origin), m_findings, m_index);

        const std::string* source_id = text_cell(row, "source_id");
        if (source_id != nullptr && !m_product_ids.contains(*source_id)) {
            add(label, row.row, "source_id",
                fmt::format("source_id '{}' does not match a resource or bundle in this set", *source_id));
        }

        if (const std::string* question = text_cell(row, "question")) {
            // Blank is judged on the trimmed text, the length on the text as written.
            const std::string_view trimmed = util::trim(*question);
            TextPair key{source_id != nullptr ? *source_id : std::string(), std::string(trimmed)};
            if (trimmed.empty() || util::char_length(*question) > MAX_QUESTION) {
                add(label, row.row, "question", fmt::format("1 to {} characters", MAX_QUESTION));
            } else if (m_question_keys.contains(key)) {
                add(label, row.row, "question", "repeats for this resource");
            }
            m_question_keys.insert(std::move(key));
        }

        if (const std::string* response = text_cell(row, "response")) {
            if (util::trim(*response).empty() || util::char_length(*response) > MAX_RESPONSE) {
                add(label, row.row, "response", fmt::format("1 to {} characters", MAX_RESPONSE));
            }
        }
    }

    // "Reviewer 2" compares as "Reviewer"; "Reviewer 2a" and "Reviewer " compare as written.
    static std::string_view name_without_number(std::string_view name) {
        const std::size_t space = name.rfind(' ');
        if (space == std::string_view::npos || space + 1 == name.size()) return name;
        const std::string_view tail = name.substr(space + 1);
        const bool digits = std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
        return digits ? name.substr(0, space) : name;
    }

    void check_review_names() {
        if (m_set.json_origin || rows_of(m_set, "reviews").empty()) return;
        const std::string reviews_label = file_name_of_table(m_set, "reviews");
        for (const std::string_view table : {std::string_view("resources"), std::string_view("bundles")}) {
            const std::string label = file_name_of_table(m_set, table);
            for (const ImportRow& row : rows_of(m_set, table)) {
                const Json* list = cell(row, "name_values");
                if (list == nullptr || !list->is_array()) continue;
                for (const Json& element : *list) {
                    const std::string name = member_text(element, "name");
                    const std::string_view compared = name_without_number(name);
                    if (compared == "Reviewer" || compared == "listing_url" || compared == "Reviewed on") {
                        add(label, row.row, "name_values",
                            fmt::format("'{}' comes from {}; remove it here", name, reviews_label));
                    }
                }
            }
        }
    }

    const ImportSet& m_set;
    const std::unordered_set<std::string>& m_uploaded_ids;
    const OtherParts& m_other_parts;
    std::vector<SetIssue> m_findings;
    FindingIndex m_index;

    std::unordered_set<std::string> m_store_keys;
    std::unordered_map<std::string, std::string> m_file_digests;  // file_path -> SHA-512
    std::unordered_map<ItemPair, std::string, ItemPairHash> m_items_seen;  // pair -> first label

    std::unordered_set<std::string> m_resource_ids;
    std::unordered_set<std::string> m_bundle_ids;
    std::unordered_set<std::string> m_product_ids;
    ItemPairSet m_resource_pairs;
    ItemPairSet m_bundle_pairs;
    TextPairSet m_review_keys;
    TextPairSet m_question_keys;
};

}  // namespace

std::vector<SetIssue> validate_set(const ImportSet& set, const std::unordered_set<std::string>& uploaded_ids,
                                   const OtherParts& other_parts) {
    return Validation(set, uploaded_ids, other_parts).run();
}

void check_required_values(const ImportRow& row, std::string_view file_label,
                           const std::vector<std::string_view>& columns, std::vector<SetIssue>& findings) {
    FindingIndex index;
    check_required_values(row, file_label, columns, findings, index);
}

std::unordered_set<std::string> collect_source_ids(const ImportSet& set, std::string_view table) {
    std::unordered_set<std::string> ids;
    for (const ImportRow& row : rows_of(set, table)) {
        if (const std::string* id = text_cell(row, "source_id")) ids.insert(*id);
    }
    return ids;
}

ItemPairSet collect_source_pairs(const ImportSet& set, std::string_view table) {
    ItemPairSet pairs;
    for (const ImportRow& row : rows_of(set, table)) {
        const std::string* id = text_cell(row, "source_id");
        pairs.insert(ItemPair{source_of_row(row.cells), id != nullptr ? *id : std::string()});
    }
    return pairs;
}

}  // namespace vd::format
