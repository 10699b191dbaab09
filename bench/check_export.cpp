// The check of a generated three-part export (two ZIP parts and one part folder, each with
// many valid resources, every one with a cover and a small sold file with its digest), timed
// against a reference on the same export: parsing the three import documents and schema-checking
// every planned request document, planned before the clock starts.
#include "bench/bench.hpp"
#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/checks/job.hpp"
#include "vd-core/format/import_schema.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kParts = 3;

struct PartFiles {
    std::string import_json;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

PartFiles make_part(int part, std::size_t count) {
    PartFiles made;
    Json resources = Json::array();
    const std::string cover = "\x89PNG\r\n\x1a\n cover";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = fmt::format("P{}-R{}", part, i);
        std::string sold(1024, '\0');
        for (std::size_t b = 0; b < sold.size(); ++b) sold[b] = static_cast<char>((i * 131 + b * 7 + part) & 0xff);
        const std::string file_name = fmt::format("files/{}.pdf", id);
        const std::string cover_name = fmt::format("images/{}.png", id);
        resources.push_back(Json{{"source_id", id},
                                 {"name_values", Json::array({Json{{"name", "source"}, {"value", "shop"}}})},
                                 {"title", "Worksheet " + id},
                                 {"description", "Practice pages for " + id + "."},
                                 {"price_cents", 300},
                                 {"subject", "Math"},
                                 {"subjects", Json::array({"Math"})},
                                 {"grades", Json::array({"3"})},
                                 {"cover_path", cover_name},
                                 {"file_path", file_name},
                                 {"file_sha512", util::sha512_hex(sold)}});
        made.files.emplace_back(file_name, std::move(sold));
        made.files.emplace_back(cover_name, cover);
    }
    Json doc{{"format_version", 1},
             {"stores", Json::array({Json{{"store_key", "shop"}, {"store_name", "Shop"}, {"description", "Ours."}}})},
             {"resources", std::move(resources)}};
    made.import_json = util::dump_pretty(doc);
    return made;
}

std::string write_zip(const fs::path& path, const PartFiles& part) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) return "cannot create " + path.string();
    auto add = [&](const std::string& name, const std::string& bytes) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (source == nullptr) return false;
        if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            return false;
        }
        return true;
    };
    bool ok = add("import.json", part.import_json);
    for (const auto& [name, bytes] : part.files) ok = ok && add(name, bytes);
    if (!ok || zip_close(archive) != 0) {
        std::string error = zip_strerror(archive);
        zip_discard(archive);
        return error;
    }
    return {};
}

std::string write_folder(const fs::path& folder, const PartFiles& part) {
    std::error_code error;
    fs::create_directories(folder / "files", error);
    fs::create_directories(folder / "images", error);
    if (error) return error.message();
    auto write = [](const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    };
    if (!write(folder / "import.json", part.import_json)) return "cannot write import.json";
    for (const auto& [name, bytes] : part.files) {
        if (!write(folder / name, bytes)) return "cannot write " + name;
    }
    return {};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int check_export(const std::vector<std::string>& args) {
    fs::path dir = fs::temp_directory_path();
    std::size_t count = 2'000;
    if (!read_dir_and_count(args, dir, count)) {
        return 2;
    }
    if (count == 0) {
        std::fprintf(stderr, "--count must be at least 1\n");
        return 2;
    }
    std::string pattern = (dir / "vd-check-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder in %s\n", dir.c_str());
        return 1;
    }
    const fs::path folder = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{folder};

    std::vector<std::string> documents;
    for (int part = 1; part <= kParts; ++part) {
        const PartFiles files = make_part(part, count);
        const std::string name = fmt::format("shop-part-{:02}", part);
        const std::string error =
            part < kParts ? write_zip(folder / (name + ".zip"), files) : write_folder(folder / name, files);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        documents.push_back(files.import_json);
    }
    const double products = static_cast<double>(count) * kParts;

    // The check, as the folder check command runs it.
    auto start = Clock::now();
    auto opened = checks::open_export_folder(folder);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    checks::CheckReport report = checks::run_check_job(*opened);
    const std::size_t issues = report.issues.size();
    const std::size_t subjects = report.subjects.size();
    const std::string first_issue = issues > 0 ? report.issues.front().detail : std::string();
    const std::string text = checks::serialize_check_report(std::move(report));
    const double check_seconds = seconds_since(start);
    if (issues > 0 || subjects > 0) {
        std::fprintf(stderr, "the report holds %zu issue(s) and %zu subject(s): %s\n", issues, subjects,
                     first_issue.c_str());
        return 1;
    }

    // The reference: the planned documents, made before the clock starts.
    std::vector<Json> planned;
    const upload::ApiClient client = upload::new_api_client(checks::DRY_RUN_BASE_URL, "");
    for (const checks::ExportPart& part : opened->parts) {
        if (!part.set) continue;
        upload::SilentSink sink;
        upload::ProgressFile progress;
        progress.doc = Json{{"target", "x"}};
        for (const std::string_view section : upload::STATE_SECTIONS) progress.doc[std::string(section)] = Json::object();
        const upload::UploadRun run =
            upload::new_upload_run(upload::clone_import_set(*part.set), client, std::move(progress), sink);
        for (upload::PlannedStep& step : upload::list_pending_work(run)) {
            for (upload::PlannedRequest& request : step.requests) planned.push_back(std::move(request.document));
        }
    }
    start = Clock::now();
    std::size_t parsed = 0;
    for (const std::string& document : documents) parsed += util::parse_json(document) ? 1 : 0;
    std::size_t errors = 0;
    for (const Json& document : planned) {
        format::SchemaErrorSequence found = format::validate_against_import_schema(document);
        while (format::next_schema_issue(found, "x")) ++errors;
    }
    const double reference_seconds = seconds_since(start);
    if (parsed != documents.size() || errors > 0) {
        std::fprintf(stderr, "the reference found %zu schema error(s)\n", errors);
        return 1;
    }

    const double rate = products / check_seconds;
    const double reference = products / reference_seconds;
    std::printf("%d parts of %zu resources, report of %zu bytes, %zu planned documents\n", kParts, count,
                text.size(), planned.size());
    std::printf("check %.3f s, reference %.3f s\n", check_seconds, reference_seconds);
    std::printf("check-export: %.0f products/s, reference %.0f products/s, ratio %.3f\n", rate, reference,
                rate / reference);
    return 0;
}

VD_BENCH_COMMAND("check-export", "[--dir DIR] [--count N]", check_export);

}  // namespace
}  // namespace vd::bench
