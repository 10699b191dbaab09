#include "vd-core/util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vd::util {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes at `pos` without moving it. Returns the code point and the length of the sequence;
// for an invalid sequence, U+FFFD and the length of its maximal invalid subpart (at least 1).
struct Decoded {
    char32_t cp;
    std::size_t length;
    bool valid;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;  // allowed range of the second byte
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;   // overlong
        if (lead == 0xED) hi = 0x9F;   // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;   // overlong
        if (lead == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        return {REPLACEMENT, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= text.size()) {
            return {REPLACEMENT, i, false};
        }
        const unsigned char b = byte(pos + i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return {REPLACEMENT, i, false};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

std::string case_map(std::string_view text, bool upper) {
    const std::string repaired = repair_utf8(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
    if (upper) {
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    return !first_invalid_utf8(text).has_value();
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (!d.valid) {
            return pos;
        }
        pos += d.length;
    }
    return std::nullopt;
}

std::string repair_utf8(std::string_view text) {
    const auto first = first_invalid_utf8(text);
    if (!first) {
        return std::string(text);
    }
    std::string out(text.substr(0, *first));
    out.reserve(text.size() + 8);
    std::size_t pos = *first;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (d.valid) {
            out.append(text.substr(pos, d.length));
        } else {
            append_utf8(out, REPLACEMENT);
        }
        pos += d.length;
    }
    return out;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) {
        return REPLACEMENT;  // outside the contract; never read past the end
    }
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    return d.cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = REPLACEMENT;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t char_length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
        } else {
            pos += decode_at(text, pos).length;
        }
        ++count;
    }
    return count;
}

std::string_view char_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
        } else {
            pos += decode_at(text, pos).length;
        }
    }
    return text.substr(0, pos);
}

bool is_white_space(char32_t cp) {
    return cp <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(decode_utf8(text, next))) {
            break;
        }
        start = next;
    }
    // An ASCII byte is always a character of its own (never part of another's bytes), so a
    // text that ends in ASCII finds its end from the back without a walk through all of it.
    std::size_t back = text.size();
    while (back > start && static_cast<unsigned char>(text[back - 1]) < 0x80 &&
           is_white_space(static_cast<unsigned char>(text[back - 1]))) {
        --back;
    }
    if (back == start || static_cast<unsigned char>(text[back - 1]) < 0x80) {
        return text.substr(start, back - start);
    }
    // Otherwise scan forward remembering where the last non-white character ends, so the end
    // is found without decoding backwards through possibly invalid bytes.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        const char32_t cp = decode_utf8(text, pos);
        if (!is_white_space(cp)) {
            end = pos;
        }
    }
    return text.substr(start, end - start);
}

bool is_blank(std::string_view text) {
    return trim(text).empty();
}

std::string to_lower(std::string_view text) {
    return case_map(text, false);
}

std::string to_upper(std::string_view text) {
    return case_map(text, true);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = decode_utf8(text, pos);
        if (is_control(cp) || is_white_space(cp)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) {
            out.push_back(' ');
        }
        pending_space = false;
        append_utf8(out, cp);
    }
    return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars) {
    if (char_length(text) <= max_chars) {
        return std::string(text);
    }
    if (max_chars < 3) {
        return std::string(char_prefix(text, max_chars));
    }
    std::string out(char_prefix(text, max_chars - 3));
    out += "...";
    return out;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string replace_char_with_text(std::string_view text, char32_t from,
                                   std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (d.valid && d.cp == from) {
            out += replacement;
        } else {
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

bool is_alphabetic(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
    const std::int8_t type = u_charType(static_cast<UChar32>(cp));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}

}  // namespace vd::util
