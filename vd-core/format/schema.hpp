// File: format/schema.hpp
// A JSON Schema (draft 2020-12) interpreter for the keywords the import schema needs, plus the
// few combinators that cost little. A schema is compiled once into immutable nodes; every
// keyword outside the supported set is refused at compile time, so nothing is silently
// ignored. Supported: $schema (2020-12), $id (root only), $defs, $ref, $comment, title,
// description, default, format (an annotation), type, enum, const, minLength, maxLength,
// pattern (ECMA-262 syntax, run by PCRE2), minimum, maximum, exclusiveMinimum,
// exclusiveMaximum, multipleOf, minItems, maxItems, uniqueItems, required, properties,
// additionalProperties, items (one schema), contains, allOf, anyOf, oneOf, not, if/then/else
// and boolean schemas. `$ref` may only point into the same document ("#" plus a JSON pointer).
//
// Validation reports leaf errors only, each at the instance location where it belongs (a
// JSON pointer), so one fault gives one error. A pattern match that runs over the regex
// engine's limit is an error, never a pass.
//
// Threads: a CompiledSchema is immutable; any number of threads may validate against it at
// once (match state is per call).
#pragma once

#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vd::format {

struct SchemaCompileError {
    enum class Kind { invalid, unsupported };
    Kind kind = Kind::invalid;
    std::string keyword;         // the keyword at fault ("" for a schema that is not an object)
    std::string schema_pointer;  // JSON pointer of the schema object holding it
    std::string detail;          // our own explanation, for logs and tests
};

struct SchemaError {
    std::string instance_pointer;  // RFC 6901: "" is the whole document
    std::string message;           // our own wording, valid UTF-8
};

struct SchemaProgram;  // the compiled nodes

class CompiledSchema {
public:
    explicit CompiledSchema(std::shared_ptr<const SchemaProgram> program)
        : m_program(std::move(program)) {}
    [[nodiscard]] const SchemaProgram& program() const { return *m_program; }

private:
    std::shared_ptr<const SchemaProgram> m_program;
};

// Compiles a schema document (an object or a boolean).
[[nodiscard]] Result<CompiledSchema, SchemaCompileError> compile_schema(const Json& schema);

// All errors of `instance`, in evaluation order; empty when it is valid. Never fails.
[[nodiscard]] std::vector<SchemaError> validate(const CompiledSchema& schema, const Json& instance);

// True when `instance` is valid (faster than validate when only the verdict matters).
[[nodiscard]] bool is_valid(const CompiledSchema& schema, const Json& instance);

// JSON equality as the schema keywords use it: member order does not count, numbers compare
// by value across integer and float, a boolean never equals a number.
[[nodiscard]] bool json_equal(const Json& a, const Json& b);

}  // namespace vd::format
