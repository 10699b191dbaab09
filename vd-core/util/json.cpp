#include "vd-core/util/json.hpp"

#include "vd-core/util/text.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vd::util {

namespace {

struct Place {
    std::size_t line = 1;
    std::size_t column = 1;
};

// Line and column (both from 1, the column in characters) of byte `offset`.
Place place_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    Place place;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++place.line;
            line_start = i + 1;
        }
    }
    place.column = char_length(text.substr(line_start, offset - line_start)) + 1;
    return place;
}

JsonParseError error_at(std::string_view text, std::size_t offset, std::string_view what) {
    const Place place = place_of(text, offset);
    JsonParseError error;
    error.line = place.line;
    error.column = place.column;
    error.message = "parse error at line " + std::to_string(place.line) + ", column " +
                    std::to_string(place.column) + ": " + repair_utf8(what);
    return error;
}

// A scan over the raw text that finds nesting deeper than `max_depth` before anything is
// built, and (when asked) the offset of every member name in document order.
std::optional<std::size_t> scan(std::string_view text, std::size_t max_depth,
                                std::vector<std::size_t>* key_offsets) {
    std::size_t depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i;
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\') {
                    ++i;
                }
                ++i;
            }
            if (key_offsets != nullptr) {
                std::size_t j = i + 1;
                while (j < n && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' ||
                                 text[j] == '\r')) {
                    ++j;
                }
                if (j < n && text[j] == ':') {
                    key_offsets->push_back(start);
                }
            }
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

using Members = Json::object_t::Container;

Members& members_of(Json& object) {
    return static_cast<Members&>(object.get_ref<Json::object_t&>());
}

// Heap bytes of a text's own buffer beyond the short-string space, as the allocator hands
// them out (a 16-byte grain with its 8-byte header).
std::size_t text_heap(std::size_t length) {
    return length > 15 ? (length + 1 + 8 + 15) & ~std::size_t{15} : 0;
}

// Positions of an open object's members by name, so that finding a repeated name costs the
// same however many members came before. Small objects are searched directly instead.
class MemberIndex {
public:
    static constexpr std::size_t SMALL = 16;

    static std::size_t find(const Members& members, const MemberIndex* index, std::string_view key) {
        if (index == nullptr) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == key) return i;
            }
            return NONE;
        }
        return index->lookup(members, key);
    }

    // Indexes every member of `members`.
    explicit MemberIndex(const Members& members) {
        grow(members, members.size() + 1);
    }

    // Indexes the member just appended.
    void added(const Members& members) {
        if ((members.size() + 1) * 2 > m_slots.size()) {
            grow(members, members.size() + 1);
        } else {
            place(members, members.size() - 1);
        }
    }

    [[nodiscard]] std::size_t bytes() const { return m_slots.size() * sizeof(std::uint32_t); }

    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

private:
    std::size_t lookup(const Members& members, std::string_view key) const {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = m_slots[at];
            if (slot == 0) return NONE;
            if (members[slot - 1].first == key) return slot - 1;
        }
    }
    void place(const Members& members, std::size_t position) {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t at = std::hash<std::string_view>{}(members[position].first) & mask;
        while (m_slots[at] != 0) at = (at + 1) & mask;
        m_slots[at] = static_cast<std::uint32_t>(position + 1);
    }
    void grow(const Members& members, std::size_t wanted) {
        std::size_t size = 32;
        while (size < wanted * 2) size *= 2;
        m_slots.assign(size, 0);
        for (std::size_t i = 0; i < members.size(); ++i) place(members, i);
    }

    std::vector<std::uint32_t> m_slots;  // member position + 1; 0 for an empty slot
};

// Builds the value from parser events. Members are appended to their object (a repeated name
// replaces the earlier value in its place, or is refused when asked), and the bytes the value
// will hold are counted against a limit so that no shape of input can grow without bound.
class Builder {
public:
    Builder(std::string_view text, bool refuse_duplicates, const std::vector<std::size_t>* keys,
            std::size_t memory_limit)
        : m_text(text),
          m_refuse_duplicates(refuse_duplicates),
          m_key_offsets(keys),
          m_memory_limit(memory_limit) {}

    bool null() { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return add(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return add(Json(value)) != nullptr;
    }
    bool string(Json::string_t& value) {
        if (!spend(48 + text_heap(value.size()))) return false;
        return add(Json(std::move(value))) != nullptr;
    }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) {
        if (!spend(32)) return false;
        Json* object = add(Json::object());
        if (object == nullptr) return false;
        m_stack.push_back(Frame{object, nullptr});
        return true;
    }
    bool key(Json::string_t& name) {
        const std::size_t index = m_keys_seen++;
        Frame& top = m_stack.back();
        m_key_position = MemberIndex::find(members_of(*top.value), top.index.get(), name);
        if (m_refuse_duplicates && m_key_position != MemberIndex::NONE) {
            std::size_t offset = m_text.size();
            if (m_key_offsets != nullptr && index < m_key_offsets->size()) {
                offset = (*m_key_offsets)[index];
            }
            m_error = error_at(m_text, offset, "duplicate member name \"" + name + "\"");
            return false;
        }
        m_key = std::move(name);
        return true;
    }
    bool end_object() {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!spend(32)) return false;
        Json* array = add(Json::array());
        if (array == nullptr) return false;
        m_stack.push_back(Frame{array, nullptr});
        return true;
    }
    bool end_array() {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const Json::exception& ex) {
        m_error = error_at(m_text, position > 0 ? position - 1 : 0, describe(ex.what()));
        return false;
    }

    Json take_root() { return std::move(m_root); }
    std::optional<JsonParseError>& error() { return m_error; }

private:
    struct Frame {
        Json* value;
        std::unique_ptr<MemberIndex> index;  // only once the object is no longer small
    };

    // The library's text without its own "[json.exception...] parse error at ...: " prefix,
    // whose column counts bytes.
    static std::string describe(std::string_view what) {
        if (what.size() > 0 && what[0] == '[') {
            const auto close = what.find("] ");
            if (close != std::string_view::npos) {
                what.remove_prefix(close + 2);
            }
        }
        if (what.substr(0, 11) == "parse error") {
            const auto colon = what.find(": ");
            if (colon != std::string_view::npos) {
                what.remove_prefix(colon + 2);
            }
        }
        return std::string(what);
    }

    bool spend(std::size_t bytes) {
        m_spent += bytes;
        if (m_spent <= m_memory_limit) return true;
        JsonParseError error;
        error.message = "the document holds too many values for its size";
        error.too_large = true;
        m_error = std::move(error);
        return false;
    }

    // Places a value in the open container (or as the root); nullptr when over the limit.
    Json* add(Json value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Frame& top = m_stack.back();
        Json& parent = *top.value;
        if (parent.is_array()) {
            if (!spend(sizeof(Json))) return nullptr;
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        Members& members = members_of(parent);
        if (m_key_position != MemberIndex::NONE) {
            Json& slot = members[m_key_position].second;
            slot = std::move(value);
            return &slot;
        }
        if (!spend(sizeof(Members::value_type) + text_heap(m_key.size()))) return nullptr;
        members.emplace_back(std::move(m_key), std::move(value));
        if (top.index) {
            const std::size_t before = top.index->bytes();
            top.index->added(members);
            if (!spend(top.index->bytes() - before)) return nullptr;
        } else if (members.size() >= MemberIndex::SMALL) {
            top.index = std::make_unique<MemberIndex>(members);
            if (!spend(top.index->bytes())) return nullptr;
        }
        return &members.back().second;
    }

    std::string_view m_text;
    bool m_refuse_duplicates;
    const std::vector<std::size_t>* m_key_offsets;
    std::size_t m_memory_limit;
    std::size_t m_spent = 0;
    Json m_root;
    std::vector<Frame> m_stack;
    std::string m_key;
    std::size_t m_key_position = MemberIndex::NONE;
    std::size_t m_keys_seen = 0;
    std::optional<JsonParseError> m_error;
};

std::string dump_safely(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        // Only a failed allocation can get here.
        return "null";
    }
}

}  // namespace

Result<Json, JsonParseError> parse_json(std::string_view text, const JsonParseOptions& options) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        if (options.refuse_bom) {
            return fail(error_at(text, 0, "byte-order mark"));
        }
        text.remove_prefix(3);
    }
    try {
        std::vector<std::size_t> key_offsets;
        if (const auto deep = scan(text, options.max_depth,
                                   options.refuse_duplicate_keys ? &key_offsets : nullptr)) {
            return fail(error_at(text, *deep,
                                 "nesting deeper than " + std::to_string(options.max_depth)));
        }
        // The library takes a NUL byte as the end of the input, which would let anything
        // after it through; JSON allows a NUL nowhere unescaped.
        if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
            return fail(error_at(text, nul, "syntax error: unexpected NUL byte"));
        }
        const std::size_t limit =
            options.max_memory != 0
                ? options.max_memory
                : text.size() * JSON_MEMORY_PER_BYTE + JSON_MEMORY_ALLOWANCE;
        Builder builder(text, options.refuse_duplicate_keys, &key_offsets, limit);
        const char* begin = text.data() != nullptr ? text.data() : "";
        const bool ok = Json::sax_parse(begin, begin + text.size(), &builder,
                                        Json::input_format_t::json, true, false);
        if (!ok || builder.error()) {
            if (builder.error()) {
                return fail(std::move(*builder.error()));
            }
            return fail(error_at(text, text.size(), "not a JSON value"));
        }
        return builder.take_root();
    } catch (const std::exception& e) {
        return fail(JsonParseError{repair_utf8(e.what()), 0, 0});
    } catch (...) {
        return fail(JsonParseError{"JSON parsing failed", 0, 0});
    }
}

std::string dump_compact(const Json& value) {
    return dump_safely(value, -1);
}

std::string dump_pretty(const Json& value) {
    return dump_safely(value, 2);
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + dump_compact(value) + "`";
        case Json::value_t::number_float:
            return "floating point `" + dump_compact(value) + "`";
        case Json::value_t::string:
            return "string \"" + value.get_ref<const std::string&>() + "\"";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
    std::string text = "invalid type: ";
    text += describe_json_value(found);
    text += ", expected ";
    text += expected;
    return text;
}

void write_notes_field(std::string& out, const std::vector<std::string>& notes) {
    if (!out.empty() && out.back() != '{') out += ',';
    out += "\"notes\":[";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) out += ',';
        out += dump_compact(Json(notes[i]));
    }
    out += ']';
}

}  // namespace vd::util
