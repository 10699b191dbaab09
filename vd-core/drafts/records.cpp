#include "vd-core/drafts/records.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vd::drafts {

namespace {

constexpr std::string_view BAD_ROOT_TEXT = "path contains invalid UTF-8 characters";

using Status = Result<void, std::string>;

// VD_TRY for a Status, which yields no value.
#define TRY_STATUS(expr)                                        \
    do {                                                        \
        if (auto try_status_ = (expr); !try_status_) {          \
            return ::vd::fail(std::move(try_status_).error());  \
        }                                                       \
    } while (false)

// ---- text output ----

// Appends a JSON string as nlohmann's dump escapes it: the quote, the backslash and the five
// short escapes; other controls as lower-case \u00xx; everything else raw. Invalid UTF-8 goes
// through the library's replacing dump so both agree byte for byte.
void append_json_string(std::string& out, std::string_view text) {
    if (!util::is_valid_utf8(text)) {
        out += util::dump_compact(Json(std::string(text)));
        return;
    }
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            }
        }
    }
    out.append(text.substr(run));
    out += '"';
}

// Writes JSON values in the library's compact layout or its pretty layout with two spaces.
class Emitter {
public:
    Emitter(std::string& out, bool pretty) : m_out(out), m_pretty(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view name) {
        next_entry();
        append_json_string(m_out, name);
        m_out += m_pretty ? ": " : ":";
        m_after_key = true;
    }

    void string(std::string_view text) {
        before_value();
        append_json_string(m_out, text);
    }
    void integer(std::int64_t value) {
        before_value();
        m_out += std::to_string(value);
    }
    void unsigned_integer(std::uint64_t value) {
        before_value();
        m_out += std::to_string(value);
    }
    void boolean(bool value) {
        before_value();
        m_out += value ? "true" : "false";
    }
    void null() {
        before_value();
        m_out += "null";
    }

private:
    void indent(std::size_t depth) {
        m_out += '\n';
        m_out.append(2 * depth, ' ');
    }
    // Separator and indentation before an array element or an object key.
    void next_entry() {
        if (m_first.empty()) return;
        if (!m_first.back()) m_out += ',';
        m_first.back() = false;
        if (m_pretty) indent(m_first.size());
    }
    void before_value() {
        if (m_after_key) {
            m_after_key = false;
            return;
        }
        next_entry();
    }
    void open(char bracket) {
        before_value();
        m_out += bracket;
        m_first.push_back(true);
    }
    void close(char bracket) {
        const bool empty = m_first.back();
        m_first.pop_back();
        if (m_pretty && !empty) indent(m_first.size());
        m_out += bracket;
    }

    std::string& m_out;
    bool m_pretty;
    bool m_after_key = false;
    std::vector<bool> m_first;  // per open container: no entry written yet
};

// `"key":` after a comma unless the object was just opened.
void begin_field(std::string& out, std::string_view key) {
    if (!out.empty() && out.back() != '{') out += ',';
    append_json_string(out, key);
    out += ':';
}

template <typename Texts>
void append_string_array(std::string& out, const Texts& values) {
    out += '[';
    bool first = true;
    for (const auto& value : values) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, value);
    }
    out += ']';
}

// ---- field tables ----

enum class Missing { required, absent, empty };

template <typename R>
struct Field {
    std::string_view key;
    Missing missing;
    Status (*read)(const Json&, R&);
    Status (*write)(Emitter&, const R&);
};

// One table per record: its name in texts, its fields in declared order, and how many
// trailing values its array form may leave off.
template <typename R>
struct Table;

template <typename R>
Status read_record(const Json& value, R& record);
template <typename R>
Status write_record(Emitter& out, const R& record);

// ---- value readers ----

std::string invalid_value_text(const Json& found, std::string_view expected) {
    return "invalid value: " + util::describe_json_value(found) + ", expected " +
           std::string(expected);
}

Status read_value(const Json& value, std::string& target) {
    if (!value.is_string()) return fail(util::invalid_type_text(value, "a string"));
    target = value.get_ref<const std::string&>();
    return {};
}

Status read_value(const Json& value, std::filesystem::path& target) {
    if (!value.is_string()) return fail(util::invalid_type_text(value, "path string"));
    target = value.get_ref<const std::string&>();
    return {};
}

Status read_value(const Json& value, std::int64_t& target) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(invalid_value_text(value, "i64"));
        }
        target = static_cast<std::int64_t>(number);
        return {};
    }
    if (value.is_number_integer()) {
        target = value.get<std::int64_t>();
        return {};
    }
    return fail(util::invalid_type_text(value, "i64"));
}

Status read_value(const Json& value, std::uint64_t& target) {
    if (value.is_number_unsigned()) {
        target = value.get<std::uint64_t>();
        return {};
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) return fail(invalid_value_text(value, "u64"));
        target = static_cast<std::uint64_t>(number);
        return {};
    }
    return fail(util::invalid_type_text(value, "u64"));
}

Status read_value(const Json& value, bool& target) {
    if (!value.is_boolean()) return fail(util::invalid_type_text(value, "a boolean"));
    target = value.get<bool>();
    return {};
}

template <typename T>
Status read_value(const Json& value, std::optional<T>& target) {
    if (value.is_null()) {
        target.reset();
        return {};
    }
    T inner{};
    TRY_STATUS(read_value(value, inner));
    target = std::move(inner);
    return {};
}

Status read_value(const Json& value, std::vector<std::string>& target) {
    if (!value.is_array()) return fail(util::invalid_type_text(value, "a sequence"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const Json& element : value) {
        TRY_STATUS(read_value(element, items.emplace_back()));
    }
    target = std::move(items);
    return {};
}

template <typename R>
Status read_value(const Json& value, std::vector<R>& target) {
    if (!value.is_array()) return fail(util::invalid_type_text(value, "a sequence"));
    std::vector<R> items;
    items.reserve(value.size());
    for (const Json& element : value) {
        TRY_STATUS(read_record(element, items.emplace_back()));
    }
    target = std::move(items);
    return {};
}

// ---- value writers ----

Status write_value(Emitter& out, const std::string& value) {
    out.string(value);
    return {};
}

Status write_value(Emitter& out, const std::filesystem::path& value) {
    if (!util::is_valid_utf8(value.native())) return fail(std::string(BAD_ROOT_TEXT));
    out.string(value.native());
    return {};
}

Status write_value(Emitter& out, std::int64_t value) {
    out.integer(value);
    return {};
}

Status write_value(Emitter& out, std::uint64_t value) {
    out.unsigned_integer(value);
    return {};
}

Status write_value(Emitter& out, bool value) {
    out.boolean(value);
    return {};
}

template <typename T>
Status write_value(Emitter& out, const std::optional<T>& value) {
    if (!value) {
        out.null();
        return {};
    }
    return write_value(out, *value);
}

Status write_value(Emitter& out, const std::vector<std::string>& values) {
    out.begin_array();
    for (const std::string& value : values) out.string(value);
    out.end_array();
    return {};
}

template <typename R>
Status write_value(Emitter& out, const std::vector<R>& records) {
    out.begin_array();
    for (const R& record : records) TRY_STATUS(write_record(out, record));
    out.end_array();
    return {};
}

// ---- the tables ----

template <typename R, typename T>
R record_of(T R::*);

template <auto M>
Status read_member(const Json& value, decltype(record_of(M))& record) {
    return read_value(value, record.*M);
}

template <auto M>
Status write_member(Emitter& out, const decltype(record_of(M))& record) {
    return write_value(out, record.*M);
}

template <auto M>
constexpr Field<decltype(record_of(M))> field(std::string_view key, Missing missing) {
    return {key, missing, &read_member<M>, &write_member<M>};
}

constexpr Missing REQ = Missing::required;
constexpr Missing OPT = Missing::absent;
constexpr Missing DEF = Missing::empty;

template <>
struct Table<FileChoice> {
    static constexpr std::string_view name = "FileChoice";
    static constexpr std::size_t may_leave_off = 0;
    static constexpr std::array<Field<FileChoice>, 3> fields = {
        field<&FileChoice::path>("path", REQ),
        field<&FileChoice::size>("size", REQ),
        field<&FileChoice::modified>("modified", REQ),
    };
};

template <>
struct Table<ProductDraft> {
    static constexpr std::string_view name = "ProductDraft";
    static constexpr std::size_t may_leave_off = 1;
    static constexpr std::array<Field<ProductDraft>, 18> fields = {
        field<&ProductDraft::folder>("folder", REQ),
        field<&ProductDraft::source_id>("source_id", REQ),
        field<&ProductDraft::include>("include", REQ),
        field<&ProductDraft::title>("title", REQ),
        field<&ProductDraft::description>("description", REQ),
        field<&ProductDraft::price_cents>("price_cents", OPT),
        field<&ProductDraft::subject>("subject", REQ),
        field<&ProductDraft::subject_folder>("subject_folder", OPT),
        field<&ProductDraft::grades>("grades", REQ),
        field<&ProductDraft::resource_type>("resource_type", OPT),
        field<&ProductDraft::cover>("cover", OPT),
        field<&ProductDraft::previews>("previews", REQ),
        field<&ProductDraft::pictures>("pictures", REQ),
        field<&ProductDraft::sold_file>("sold_file", OPT),
        field<&ProductDraft::sold_choices>("sold_choices", REQ),
        field<&ProductDraft::preview_pdf>("preview_pdf", OPT),
        field<&ProductDraft::preview_video>("preview_video", OPT),
        field<&ProductDraft::note>("note", OPT),
    };
};

template <>
struct Table<ReviewDraft> {
    static constexpr std::string_view name = "ReviewDraft";
    static constexpr std::size_t may_leave_off = 1;
    static constexpr std::array<Field<ReviewDraft>, 10> fields = {
        field<&ReviewDraft::source_id>("source_id", REQ),
        field<&ReviewDraft::rating>("rating", REQ),
        field<&ReviewDraft::body>("body", REQ),
        field<&ReviewDraft::title>("title", OPT),
        field<&ReviewDraft::reviewer>("reviewer", OPT),
        field<&ReviewDraft::reviewed_on>("reviewed_on", OPT),
        field<&ReviewDraft::listing_url>("listing_url", OPT),
        field<&ReviewDraft::reply>("reply", OPT),
        field<&ReviewDraft::replied_on>("replied_on", OPT),
        field<&ReviewDraft::review_source_id>("review_source_id", OPT),
    };
};

template <>
struct Table<FolderDraft> {
    static constexpr std::string_view name = "FolderDraft";
    static constexpr std::size_t may_leave_off = 3;
    static constexpr std::array<Field<FolderDraft>, 9> fields = {
        field<&FolderDraft::root>("root", REQ),
        field<&FolderDraft::store_name>("store_name", REQ),
        field<&FolderDraft::banner>("banner", OPT),
        field<&FolderDraft::default_price_cents>("default_price_cents", REQ),
        field<&FolderDraft::products>("products", REQ),
        field<&FolderDraft::skipped>("skipped", REQ),
        field<&FolderDraft::source>("source", DEF),
        field<&FolderDraft::origin>("origin", OPT),
        field<&FolderDraft::reviews>("reviews", DEF),
    };
};

template <>
struct Table<DraftNeed> {
    static constexpr std::string_view name = "DraftNeed";
    static constexpr std::size_t may_leave_off = 0;
    static constexpr std::array<Field<DraftNeed>, 4> fields = {
        field<&DraftNeed::folder>("folder", REQ),
        field<&DraftNeed::title>("title", REQ),
        field<&DraftNeed::what>("what", REQ),
        field<&DraftNeed::message>("message", REQ),
    };
};

// ---- the generic reader and writer ----

template <typename R>
Status read_record(const Json& value, R& record) {
    constexpr auto& fields = Table<R>::fields;
    constexpr std::size_t count = fields.size();
    if (value.is_object()) {
        std::array<bool, count> given{};
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            for (std::size_t i = 0; i < count; ++i) {
                if (fields[i].key == key) {
                    TRY_STATUS(fields[i].read(it.value(), record));
                    given[i] = true;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!given[i] && fields[i].missing == Missing::required) {
                return fail("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return {};
    }
    if (value.is_array()) {
        const std::size_t given = value.size();
        const std::size_t least = count - Table<R>::may_leave_off;
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= given) {
                if (i >= least) break;
                return fail("invalid length " + std::to_string(given) + ", expected struct " +
                            std::string(Table<R>::name) + " with " + std::to_string(count) +
                            " elements");
            }
            TRY_STATUS(fields[i].read(value[i], record));
        }
        if (given > count) {
            return fail("invalid length " + std::to_string(given) +
                        ", expected fewer elements in array");
        }
        return {};
    }
    return fail(util::invalid_type_text(value, "struct " + std::string(Table<R>::name)));
}

template <typename R>
Status write_record(Emitter& out, const R& record) {
    out.begin_object();
    for (const Field<R>& f : Table<R>::fields) {
        out.key(f.key);
        TRY_STATUS(f.write(out, record));
    }
    out.end_object();
    return {};
}

Result<std::string, std::string> draft_text(const FolderDraft& draft, bool pretty) {
    std::string text;
    Emitter out(text, pretty);
    TRY_STATUS(write_record(out, draft));
    return text;
}

}  // namespace

Result<FolderDraft, std::string> read_folder_draft(const Json& value) {
    FolderDraft draft;
    TRY_STATUS(read_record(value, draft));
    return draft;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

Result<FolderDraft, std::string> read_folder_draft_arg(const Json& args,
                                                       std::string_view command) {
    if (!args.is_object()) return fail(missing_key_text(command, "draft"));
    const auto it = args.find("draft");
    if (it == args.end()) return fail(missing_key_text(command, "draft"));
    auto draft = read_folder_draft(*it);
    if (!draft) return fail(invalid_args_text("draft", command, draft.error()));
    return draft;
}

Result<void, std::string> write_draft_field(std::string& out, const FolderDraft& draft) {
    const std::size_t before = out.size();
    begin_field(out, "draft");
    Emitter emitter(out, false);
    if (auto written = write_record(emitter, draft); !written) {
        out.resize(before);
        return written;
    }
    return {};
}

Result<void, std::string> write_scan_result(std::string& out, ScanResult result) {
    const std::size_t before = out.size();
    out += '{';
    if (auto written = write_draft_field(out, result.draft); !written) {
        out.resize(before);
        return written;
    }
    out += ",\"needs\":";
    write_draft_needs(out, result.needs);
    write_string_list_field(out, "grades", format::GRADE_CODES);
    write_string_list_field(out, "types", format::RESOURCE_TYPES);
    begin_field(out, "currency");
    if (result.currency) {
        append_json_string(out, *result.currency);
    } else {
        out += "null";
    }
    util::write_notes_field(out, result.notes);
    out += '}';
    return {};
}

void write_draft_needs(std::string& out, const std::vector<DraftNeed>& needs) {
    Emitter emitter(out, false);
    (void)write_value(emitter, needs);
}

void write_reviews_field(std::string& out, const std::vector<ReviewDraft>& reviews) {
    begin_field(out, "reviews");
    Emitter emitter(out, false);
    (void)write_value(emitter, reviews);
}

void write_string_list_field(std::string& out, std::string_view key,
                             std::span<const std::string> values) {
    begin_field(out, key);
    append_string_array(out, values);
}

void write_string_list_field(std::string& out, std::string_view key,
                             std::span<const std::string_view> values) {
    begin_field(out, key);
    append_string_array(out, values);
}

void write_int_field(std::string& out, std::string_view key, std::int64_t value) {
    begin_field(out, key);
    out += std::to_string(value);
}

void write_bool_field(std::string& out, std::string_view key, bool value) {
    begin_field(out, key);
    out += value ? "true" : "false";
}

Result<std::string, std::string> folder_draft_compact_text(const FolderDraft& draft) {
    return draft_text(draft, false);
}

Result<std::string, std::string> folder_draft_pretty_text(const FolderDraft& draft) {
    return draft_text(draft, true);
}

void push_draft_need(std::vector<DraftNeed>& needs, const ProductDraft& product,
                     std::string_view what, std::string_view message) {
    needs.push_back(DraftNeed{product.folder, product.title, std::string(what),
                              std::string(message)});
}

std::vector<DraftNeed> draft_needs(const std::vector<ProductDraft>& products) {
    std::vector<DraftNeed> needs;
    for (const ProductDraft& product : products) {
        if (!product.include) continue;
        if (util::trim(product.title).empty()) {
            push_draft_need(needs, product, "title", "Type a name for this product.");
        }
        if (!product.sold_file) {
            push_draft_need(needs, product, "file", "Choose the file you sell for this product.");
        }
        if (!product.cover) {
            push_draft_need(needs, product, "cover", "Choose a cover picture.");
        }
        const auto& names = format::SUBJECT_NAMES;
        if (std::find(names.begin(), names.end(), product.subject) == names.end()) {
            push_draft_need(needs, product, "subject", "Choose a subject.");
        }
    }
    return needs;
}

}  // namespace vd::drafts
