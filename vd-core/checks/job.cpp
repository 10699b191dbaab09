#include "vd-core/checks/job.hpp"

#include "vd-core/format/import_schema.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/upload/sending.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace vd::checks {
namespace {

std::optional<std::uint32_t> part_number_of(std::string_view file) {
    const std::size_t slash = file.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view head = file.substr(0, slash);
    const std::size_t marker = head.rfind("-part-");
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view digits = head.substr(marker + 6);
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes no sign
    if (digits.empty()) return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

std::string_view table_word_of(std::string_view file) {
    std::string_view word = file.substr(file.rfind(' ') == std::string_view::npos ? 0 : file.rfind(' ') + 1);
    // "shop-part-02/resources.csv" names the table too.
    if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    while (word.ends_with(".csv")) word.remove_suffix(4);
    return word;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string detail_of(const format::SetIssue& issue) {
    if (issue.row) return fmt::format("{} row {} [{}]: {}", issue.file, *issue.row, issue.column, issue.message);
    return fmt::format("{} [{}]: {}", issue.file, issue.column, issue.message);
}

bool has_findings(const CheckedFolder& folder) {
    return std::any_of(folder.parts.begin(), folder.parts.end(),
                       [](const ExportPart& part) { return !part.issues.empty(); });
}

// What opening a progress file at a missing path gives, built in memory and never saved.
upload::ProgressFile dry_progress_file() {
    upload::ProgressFile file;
    file.doc = Json::object();
    file.doc["target"] = "x";
    for (const std::string_view section : upload::STATE_SECTIONS) file.doc[std::string(section)] = Json::object();
    return file;
}

// The planned documents of one part, as its upload would send them.
std::vector<upload::PlannedStep> plan_part(const format::ImportSet& set, const upload::ApiClient& client) {
    upload::SilentSink sink;
    const upload::UploadRun run = upload::new_upload_run(upload::clone_import_set(set), client, dry_progress_file(), sink);
    return upload::list_pending_work(run);
}

std::uint64_t rows_in(const format::ImportSet& set, const char* table) {
    const auto rows = set.tables.find(table);
    return rows == set.tables.end() ? 0 : rows->second.size();
}

void schema_check(CheckedFolder& folder, std::string_view base) {
    const upload::ApiClient client = upload::new_api_client(base, "");
    for (ExportPart& part : folder.parts) {
        if (!part.set) continue;
        for (const upload::PlannedStep& step : plan_part(*part.set, client)) {
            for (const upload::PlannedRequest& request : step.requests) {
                format::SchemaErrorSequence errors = format::validate_against_import_schema(request.document);
                while (auto issue = format::next_schema_issue(errors, step.file)) {
                    issue->row = request.row.row;
                    part.issues.push_back(std::move(*issue));
                }
            }
        }
    }
}

CheckTotals count_totals(const CheckedFolder& folder, std::string_view base) {
    const upload::ApiClient client = upload::new_api_client(base, "");
    CheckTotals totals;
    for (const ExportPart& part : folder.parts) {
        if (!part.set) continue;
        const format::ImportSet& set = *part.set;
        totals.stores = std::max(totals.stores, rows_in(set, "stores"));
        totals.products += rows_in(set, "resources");
        totals.bundles += rows_in(set, "bundles");
        totals.reviews += rows_in(set, "reviews");
        totals.questions += rows_in(set, "q-and-a");
        std::set<std::string> names;
        for (const upload::PlannedStep& step : plan_part(set, client)) {
            for (const upload::PlannedRequest& request : step.requests) {
                for (std::string& name : upload::collect_set_files(request.document)) names.insert(std::move(name));
            }
        }
        totals.files += names.size();
        for (const std::string& name : names) totals.bytes += upload::set_file_size(set.files, name).value_or(0);
    }
    return totals;
}

void write_string(std::string& out, std::string_view text) {
    out += util::dump_compact(Json(std::string(text)));
}

}  // namespace

std::string place_of_issue(std::string_view file, std::optional<std::uint64_t> row) {
    const std::string_view word = table_word_of(file);
    std::string place = "The whole export";
    if (word == "stores") {
        place = row ? fmt::format("Store {}", *row) : "Your store";
    } else if (row) {
        if (word == "resources") place = fmt::format("Product {}", *row);
        if (word == "bundles") place = fmt::format("Bundle {}", *row);
        if (word == "reviews") place = fmt::format("Review {}", *row);
        if (word == "q-and-a") place = fmt::format("Question {}", *row);
    }
    const auto part = part_number_of(file);
    if (!part) return place;
    return fmt::format("Part {}, {}", *part, replace_all(util::to_lower(place), "the whole export", "the whole part"));
}

CheckReport run_check_job(CheckedFolder& folder, std::string_view dry_run_base) {
    CheckReport report;
    if (!has_findings(folder)) {
        report.subjects = apply_subject_choices(folder);
        if (report.subjects.empty()) schema_check(folder, dry_run_base);
    }
    for (const ExportPart& part : folder.parts) {
        for (const format::SetIssue& issue : part.issues) {
            report.issues.push_back({place_of_issue(issue.file, issue.row), issue.message, detail_of(issue)});
        }
    }
    report.kind = folder.from_parts ? "parts" : "set";
    report.parts = folder.parts.size();
    report.totals = count_totals(folder, dry_run_base);
    report.notes = folder.notes;
    return report;
}

std::string serialize_check_report(CheckReport report) {
    std::string out = "{\"kind\":";
    write_string(out, report.kind);
    const CheckTotals& t = report.totals;
    out += fmt::format(
        ",\"parts\":{},\"totals\":{{\"stores\":{},\"products\":{},\"bundles\":{},\"reviews\":{},\"questions\":{},"
        "\"files\":{},\"bytes\":{}}},\"issues\":[",
        report.parts, t.stores, t.products, t.bundles, t.reviews, t.questions, t.files, t.bytes);
    for (std::size_t i = 0; i < report.issues.size(); ++i) {
        const CheckIssue& issue = report.issues[i];
        out += i == 0 ? "{\"place\":" : ",{\"place\":";
        write_string(out, issue.place);
        out += ",\"message\":";
        write_string(out, issue.message);
        out += ",\"detail\":";
        write_string(out, issue.detail);
        out += '}';
    }
    out += ']';
    util::write_notes_field(out, report.notes);
    out += ",\"subjects\":[";
    for (std::size_t i = 0; i < report.subjects.size(); ++i) {
        const SubjectToChoose& subject = report.subjects[i];
        out += i == 0 ? "{\"key\":" : ",{\"key\":";
        write_string(out, subject.key);
        out += ",\"title\":";
        write_string(out, subject.title);
        out += ",\"suggestion\":";
        if (subject.suggestion) {
            write_string(out, *subject.suggestion);
        } else {
            out += "null";
        }
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace vd::checks
