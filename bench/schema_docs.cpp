// vd-bench schema-docs [--count N]: validates the planned documents of a set of N resources
// (default 5,000; one resource per document, plus the store page) against the built-in schema,
// single-threaded, best of 5. Prints the rate with 1% faulty documents, the ratio to ajv when
// node and bench/ajv/node_modules are present, and documents per second on the last line.
#include "bench/bench.hpp"

#include "vd-core/format/import_schema.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using vd::Json;

std::string hex_digest(std::size_t seed) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    std::size_t x = seed * 2654435761u + 12345;
    for (int i = 0; i < 128; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out += digits[(x >> 60) & 15];
    }
    return out;
}

Json make_resource(std::size_t i) {
    static const char* const subjects[] = {"Math", "Science", "Reading & Literacy", "Art"};
    static const char* const topics[] = {"Math > Fractions", "Science > Plants", "Reading & Literacy > Phonics",
                                         "Art > Color Theory"};
    const std::size_t k = i % 4;
    const std::string id = fmt::format("shop-{:06}", i);
    std::string description = "<p>";
    for (int p = 0; p < 12; ++p) {
        description += "Students practise the skill with clear steps, worked examples and answer keys. ";
    }
    description += "</p><ul><li>Printable</li><li>Digital</li></ul>";
    Json r = {
        {"source_id", id},
        {"name_values", Json::array({Json{{"name", "source"}, {"value", "shop"}},
                                     Json{{"name", "Reviewer"}, {"value", "Teacher"}},
                                     Json{{"name", "listing_url"}, {"value", "https://shop.example.com/l/" + id}},
                                     Json{{"name", "Reviewed on"}, {"value", "2024-03-01"}}})},
        {"source_url", "https://shop.example.com/listing/" + id + "/counting-practice"},
        {"title", fmt::format("Counting Practice Pack {} for Early Grades", i)},
        {"description", description},
        {"snippet", "Students practise the skill with clear steps, worked examples and answer keys. "
                    "Printable and digital pages for centers, homework and review\xE2\x80\xA6"},
        {"price_cents", 450 + static_cast<int>(i % 500)},
        {"on_sale", i % 3 == 0},
        {"sale_price_cents", 300},
        {"discount_price_cents", 400},
        {"additional_license_price_cents", 225},
        {"tax_code", "Other Digital Goods -- No Physical Media"},
        {"resource_type", "Worksheets"},
        {"subject", subjects[k]},
        {"subjects", Json::array({subjects[k], "Homeschool"})},
        {"topics", Json::array({topics[k]})},
        {"grades", Json::array({"K", "1", "2"})},
        {"standards", Json::array({"CCSS;K.CC.A.1", "CCSS;K.CC.B.4"})},
        {"keywords", Json::array({"counting", "practice", "pack", "early", "grades", "numbers"})},
        {"tags", Json::array({"teachers", "students", "student_practice"})},
        {"formats", Json::array({"pdf", "google_slides"})},
        {"pages", Json::array({Json{{"number", 24}, {"type", "pages"}}, Json{{"number", 12}, {"type", "answer keys"}}})},
        {"teaching_duration", "1_week"},
        {"answer_key_included", true},
        {"ai_level", "none"},
        {"canva_template_url", "https://www.canva.com/design/DAF" + std::to_string(i) + "/view"},
        {"included_files", Json::array({Json{{"file_name", "counting.pdf"}, {"file_type", "PDF"}, {"page_count", 24}},
                                        Json{{"file_name", "slides link"}, {"file_type", "link"}}})},
        {"file_path", "files/" + id + "/counting-practice.pdf"},
        {"file_sha512", hex_digest(i)},
        {"cover_path", "images/" + id + "/cover.png"},
        {"previews", Json::array({"images/" + id + "/preview-1.jpg", "images/" + id + "/preview-2.jpg",
                                  "images/" + id + "/preview-3.webp"})},
        {"preview_pdf_path", "files/" + id + "/preview.pdf"},
        {"preview_video_path", "files/" + id + "/preview.mp4"},
        {"draft", i % 2 == 0},
        {"show_on_store", true},
        {"show_on_marketplace", true},
        {"full_preview_enabled", false},
        {"store_key", "main-store"},
        {"store_categories", Json::array({"Math Centers", "Printables"})},
        {"publish_at", nullptr},
        {"publish_zone", nullptr},
    };
    return r;
}

Json make_store_page() {
    return Json{{"format_version", 1},
                {"stores", Json::array({Json{
                               {"store_key", "main-store"},
                               {"store_name", "Main Store"},
                               {"description", "<p>Printable lessons for the early grades.</p>"},
                               {"tagline", "Hands-on lessons for busy classrooms"},
                               {"bio", "Former kindergarten teacher writing centers and practice packs."},
                               {"banner_path", "images/banner.jpg"},
                               {"banner_focal_x", 50},
                               {"banner_focal_y", 40},
                               {"active", true},
                               {"default_for_new_resources", true},
                               {"categories", Json::array({"Math Centers", "Printables"})},
                               {"logo_path", "images/logo.png"},
                           }})},
                {"resources", Json::array()}};
}

std::vector<Json> make_documents(std::size_t count, bool faulty) {
    std::vector<Json> documents;
    documents.reserve(count + 1);
    documents.push_back(make_store_page());
    for (std::size_t i = 0; i < count; ++i) {
        Json resource = make_resource(i);
        if (faulty && i % 100 == 50) {
            resource["cover_path"] = "images/cover.PNG";
            resource["colour"] = "red";
        }
        documents.push_back(Json{{"format_version", 1}, {"resources", Json::array({std::move(resource)})}});
    }
    return documents;
}

// Best of 5 rounds, in documents per second; also counts the invalid documents.
double measure(const std::vector<Json>& documents, std::size_t& invalid) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        invalid = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& document : documents) {
            auto errors = vd::format::validate_against_import_schema(document);
            if (!errors.empty()) ++invalid;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return static_cast<double>(documents.size()) / best;
}

// ajv's rate on the same documents, or a note why there is none.
std::optional<double> run_ajv(const std::vector<Json>& documents, std::string& note) {
    const std::filesystem::path script = std::filesystem::path(VD_PROJECT_DIR) / "bench" / "ajv" / "run.mjs";
    const std::filesystem::path module = std::filesystem::path(VD_PROJECT_DIR) / "bench" / "ajv" / "node_modules" / "ajv";
    if (std::system("node --version > /dev/null 2>&1") != 0) {
        note = "node is not installed";
        return std::nullopt;
    }
    if (!std::filesystem::is_directory(module)) {
        note = "ajv is not installed (run npm install in bench/ajv)";
        return std::nullopt;
    }
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec) / fmt::format("vd-bench-ajv-{}", ::getpid());
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        note = "no temporary folder";
        return std::nullopt;
    }
    {
        std::ofstream(folder / "schema.json", std::ios::binary) << vd::format::import_schema_text();
        std::ofstream out(folder / "documents.json", std::ios::binary);
        out << '[';
        for (std::size_t i = 0; i < documents.size(); ++i) {
            if (i > 0) out << ',';
            out << vd::util::dump_compact(documents[i]);
        }
        out << ']';
    }
    // Every part of the command is a path this program chose.
    const std::string command = fmt::format("node '{}' '{}' '{}'", script.string(), (folder / "schema.json").string(),
                                            (folder / "documents.json").string());
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    std::filesystem::remove_all(folder, ec);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto last = output.rfind('\n');
    const std::string figure = last == std::string::npos ? output : output.substr(last + 1);
    char* end = nullptr;
    const double rate = std::strtod(figure.c_str(), &end);
    if (figure.empty() || end == figure.c_str() || rate <= 0) {
        note = "ajv gave no figure: " + output;
        return std::nullopt;
    }
    if (last != std::string::npos) std::printf("%s\n", output.substr(0, last).c_str());
    return rate;
}

int schema_docs(const std::vector<std::string>& args) {
    std::size_t count = 5000;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--count") count = std::strtoull(args[i + 1].c_str(), nullptr, 10);
    }
    (void)vd::format::compile_import_schema();
    const auto documents = make_documents(count, false);
    const auto faulty = make_documents(count, true);

    std::size_t invalid = 0;
    const double rate = measure(documents, invalid);
    if (invalid != 0) {
        std::printf("unexpected: %zu of the clean documents are invalid\n", invalid);
        auto errors = vd::format::validate_against_import_schema(documents[1]);
        while (auto issue = vd::format::next_schema_issue(errors, "doc")) {
            std::printf("  %s: %s\n", issue->column.c_str(), issue->message.c_str());
        }
    }
    std::size_t faulty_invalid = 0;
    const double faulty_rate = measure(faulty, faulty_invalid);
    std::printf("with 1%% faulty documents (%zu invalid): %.0f documents/s\n", faulty_invalid, faulty_rate);

    std::string note;
    if (const auto ajv = run_ajv(documents, note)) {
        std::printf("ajv: %.0f documents/s; ours / ajv = %.2f\n", *ajv, rate / *ajv);
    } else {
        std::printf("ajv not run: %s\n", note.c_str());
    }
    std::printf("schema-docs: %zu documents, %.0f documents/s\n", documents.size(), rate);
    return invalid == 0 ? 0 : 1;
}

}  // namespace

VD_BENCH_COMMAND("schema-docs", "[--count N]", schema_docs);
