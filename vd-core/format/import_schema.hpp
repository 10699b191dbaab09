// File: format/import_schema.hpp
// The built-in JSON Schema of import format version 1 ("import-v1.schema.json", carried in
// the program, never read from disk) and the check of one import document against it. Each
// validation error becomes one SetIssue whose row and column come from the error's place in
// the document (/resources/0/title -> row 1, column "title").
//
// Threads: the schema is compiled once, on first use, behind std::call_once; afterwards it is
// read-only and shared by every thread without a lock. Error sequences belong to their caller.
#pragma once

#include "vd-core/format/schema.hpp"
#include "vd-core/format/set.hpp"
#include "vd-core/util/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::format {

// Longest message of a finding, in characters.
inline constexpr std::size_t SCHEMA_MESSAGE_CHARS = 300;

// The schema text as the program carries it.
[[nodiscard]] std::string_view import_schema_text();

// The compiled built-in schema; compiles it on the first call. When the built-in text is not
// JSON or does not compile, prints "schema is JSON" or "schema compiles" and aborts.
[[nodiscard]] const CompiledSchema& compile_import_schema();

// The errors of one document, yielded one at a time; empty when the document is valid.
class SchemaErrorSequence {
public:
    explicit SchemaErrorSequence(std::vector<SchemaError> errors) : m_errors(std::move(errors)) {}
    [[nodiscard]] std::optional<SchemaError> next();
    [[nodiscard]] bool empty() const { return m_next >= m_errors.size(); }
    [[nodiscard]] std::size_t remaining() const { return m_errors.size() - m_next; }

private:
    std::vector<SchemaError> m_errors;
    std::size_t m_next = 0;
};

[[nodiscard]] SchemaErrorSequence validate_against_import_schema(const Json& document);

// The next error of `errors` as a finding of `file`, or nullopt when none is left.
[[nodiscard]] std::optional<SetIssue> next_schema_issue(SchemaErrorSequence& errors, std::string_view file);

// The finding for one error (what next_schema_issue returns).
[[nodiscard]] SetIssue schema_issue(const SchemaError& error, std::string_view file);

// Takes the next segment off `rest` (a JSON pointer or what is left of one): the text after
// the next "/" up to the following "/", with "~1" replaced by "/" and then "~0" by "~".
// nullopt when no segment is left. Text before the first "/" is not a segment.
[[nodiscard]] std::optional<std::string> next_pointer_segment(std::string_view& rest);

}  // namespace vd::format
