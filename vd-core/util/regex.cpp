#define PCRE2_CODE_UNIT_WIDTH 8
#include "vd-core/util/regex.hpp"

#include <pcre2.h>

#include <string>

namespace vd::util {

namespace {

constexpr std::uint32_t COMPILE_OPTIONS =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;

// Bounds on one match, the same for JIT and interpreted matching.
constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 100'000;
constexpr std::uint32_t HEAP_LIMIT_KIB = 64 * 1024;
constexpr std::size_t JIT_STACK_START = 64 * 1024;
constexpr std::size_t JIT_STACK_MAX = 4 * 1024 * 1024;

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Per-thread match context and JIT stack: contexts are not shared between threads, and the
// JIT stack may only be used by one match at a time.
class ThreadMatchState {
public:
    ThreadMatchState() {
        m_context = pcre2_match_context_create(nullptr);
        if (m_context != nullptr) {
            pcre2_set_match_limit(m_context, MATCH_LIMIT);
            pcre2_set_depth_limit(m_context, DEPTH_LIMIT);
            pcre2_set_heap_limit(m_context, HEAP_LIMIT_KIB);
            m_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
            if (m_stack != nullptr) {
                pcre2_jit_stack_assign(m_context, nullptr, m_stack);
            }
        }
    }
    ~ThreadMatchState() {
        if (m_stack != nullptr) pcre2_jit_stack_free(m_stack);
        if (m_context != nullptr) pcre2_match_context_free(m_context);
    }
    ThreadMatchState(const ThreadMatchState&) = delete;
    ThreadMatchState& operator=(const ThreadMatchState&) = delete;

    pcre2_match_context* context() const { return m_context; }

private:
    pcre2_match_context* m_context = nullptr;
    pcre2_jit_stack* m_stack = nullptr;
};

pcre2_match_context* thread_match_context() {
    thread_local ThreadMatchState state;
    return state.context();
}

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) {
        return "regular expression error " + std::to_string(code);
    }
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

CodePtr compile_code(std::string_view pattern, std::uint32_t extra, RegexError* error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // As with subjects, PCRE2 10.42 refuses a null pattern even when it is empty.
    const char* text = pattern.data() != nullptr ? pattern.data() : "";
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), pattern.size(),
                                    COMPILE_OPTIONS | extra, &code, &offset, nullptr);
    if (raw == nullptr) {
        if (error != nullptr) {
            error->offset = offset;
            error->message = error_text(code) + " at offset " + std::to_string(offset);
        }
        return nullptr;
    }
    // JIT is an optimisation only: where it is unavailable the interpreter runs instead.
    (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
    return CodePtr(raw);
}

}  // namespace

struct Regex::Impl {
    CodePtr search_code;
    CodePtr full_code;  // compiled anchored at both ends, so full matches keep the JIT
    std::uint32_t capture_count = 0;

    RegexMatch run(std::string_view subject, bool full, bool want_groups,
                   std::size_t start = 0) const {
        RegexMatch result;
        const pcre2_code* code = full ? full_code.get() : search_code.get();
        MatchDataPtr data(pcre2_match_data_create_from_pattern(code, nullptr));
        pcre2_match_context* context = thread_match_context();
        if (!data || context == nullptr) {
            result.outcome = MatchOutcome::limit;
            return result;
        }
        // PCRE2 10.42 refuses a null subject even when it is empty.
        const char* bytes = subject.data() != nullptr ? subject.data() : "";
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(bytes),
                                   subject.size(), start, 0, data.get(), context);
        if (rc == PCRE2_ERROR_NOMATCH) {
            result.outcome = MatchOutcome::no_match;
            return result;
        }
        if (rc < 0) {
            // Match, depth, heap and JIT stack limits, and any other failure to decide: the
            // subject is neither known to match nor known not to.
            result.outcome = MatchOutcome::limit;
            return result;
        }
        result.outcome = MatchOutcome::match;
        if (want_groups) {
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
            const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
            const std::uint32_t groups = capture_count + 1;
            result.groups.reserve(groups);
            for (std::uint32_t i = 0; i < groups; ++i) {
                if (i >= pairs || i >= static_cast<std::uint32_t>(rc) ||
                    ovector[2 * i] == PCRE2_UNSET || ovector[2 * i + 1] < ovector[2 * i]) {
                    result.groups.emplace_back(std::nullopt);
                } else {
                    result.groups.emplace_back(
                        subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
                }
            }
        }
        return result;
    }
};

Regex::Regex(std::shared_ptr<const Impl> impl, std::string pattern)
    : m_impl(std::move(impl)), m_pattern(std::move(pattern)) {}

Result<Regex, RegexError> Regex::compile(std::string_view pattern) {
    RegexError error;
    auto impl = std::make_shared<Impl>();
    impl->search_code = compile_code(pattern, 0, &error);
    if (!impl->search_code) {
        return fail(std::move(error));
    }
    impl->full_code = compile_code(pattern, PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error);
    if (!impl->full_code) {
        return fail(std::move(error));
    }
    pcre2_pattern_info(impl->search_code.get(), PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
    return Regex(std::shared_ptr<const Impl>(std::move(impl)), std::string(pattern));
}

MatchOutcome Regex::full_match(std::string_view subject) const {
    return m_impl->run(subject, true, false).outcome;
}

RegexMatch Regex::full_match_groups(std::string_view subject) const {
    return m_impl->run(subject, true, true);
}

MatchOutcome Regex::search(std::string_view subject) const {
    return m_impl->run(subject, false, false).outcome;
}

RegexMatch Regex::search_groups(std::string_view subject) const {
    return m_impl->run(subject, false, true);
}

RegexMatch Regex::search_groups(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) {
        return RegexMatch{};
    }
    return m_impl->run(subject, false, true, start);
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    const std::string owned(name);
    const int n = pcre2_substring_number_from_name(
        m_impl->search_code.get(), reinterpret_cast<PCRE2_SPTR>(owned.c_str()));
    if (n < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

}  // namespace vd::util
