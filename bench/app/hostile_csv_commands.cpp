// vd-bench hostile-csv-commands [--dir DIR] [--only NAME]: the two CSV commands' readers on
// hostile files, each against reading the same bytes plus parse_csv_records, in a fresh child
// process (so its peak resident memory is its own), at half and at full size. Goals: time at
// most 4 times the reference, doubling the input at most 2.5 times the time, peak memory at
// most 16 times the file plus 64 MiB. The last line is "worst time ratio T, worst growth G,
// worst memory ratio M" (M as a share of that bound).
#include "bench/bench.hpp"
#include "bench/shapes.hpp"

#include "app/csv_commands.hpp"
#include "vd-core/format/csv_reader.hpp"
#include "vd-core/util/files.hpp"

#include <fmt/format.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MIB = 1048576;

struct Shape {
    const char* name;
    const char* what;
    bool reviews;  // shopify_reviews, else read_etsy_listings_csv
    std::uint64_t full;
    std::function<void(std::ofstream&, std::uint64_t)> write;
};

void repeat(std::ofstream& out, std::string_view piece, std::uint64_t count) {
    std::string block;
    for (int i = 0; i < 4096; ++i) block += piece;
    for (; count >= 4096; count -= 4096) out << block;
    for (; count > 0; --count) out << piece;
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"listings-wide", "listings, TITLE and 100,000 IMAGE columns, 200,000 one-cell rows", false, 100000,
         [](std::ofstream& out, std::uint64_t n) {
             out << "TITLE";
             for (std::uint64_t i = 1; i <= n; ++i) out << ",IMAGE" << i;
             out << "\n";
             repeat(out, "a\n", 2 * n);
         }},
        {"listings-commas", "listings, one row of 100 MiB of \",\"", false, 100 * MIB,
         [](std::ofstream& out, std::uint64_t n) {
             out << "TITLE,SKU,TAGS,IMAGE1\nT";
             repeat(out, ",", n);
             out << "\n";
         }},
        {"listings-tags", "listings, a quoted TAGS cell of 100 MiB of \",\"", false, 100 * MIB,
         [](std::ofstream& out, std::uint64_t n) {
             out << "TITLE,TAGS\nT,\"";
             repeat(out, ",", n);
             out << "\"\n";
         }},
        {"reviews-wide", "reviews, 100,000-name header, 200,000 one-cell rows", true, 100000,
         [](std::ofstream& out, std::uint64_t n) {
             for (std::uint64_t i = 0; i < n; ++i) out << "c" << 10000 + i << ",";
             out << "rating,body,product_handle\n";
             repeat(out, "a\n", 2 * n);
         }},
        {"reviews-breaks", "reviews, a body of 100 MiB of \"a<br>\"", true, 100 * MIB / 5,
         [](std::ofstream& out, std::uint64_t n) {
             out << "rating,body,product_handle\n5,";
             repeat(out, "a<br>", n);
             out << ",fractions\n";
         }},
    };
    return all;
}

const Shape* shape_named(std::string_view name) {
    for (const Shape& shape : shapes()) {
        if (shape.name == name) return &shape;
    }
    return nullptr;
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

drafts::FolderDraft review_draft(const fs::path& root) {
    drafts::FolderDraft draft;
    draft.root = root;
    draft.source = "shopify";
    draft.origin = "bench.myshopify.com";
    drafts::ProductDraft product;
    product.folder = "fractions";
    product.source_id = "gid-1";
    product.title = "Fractions";
    draft.products.push_back(product);
    return draft;
}

// hostile-csv-commands-child NAME ours|ref PATH OUT: writes "seconds outcome" to OUT.
int child(const std::vector<std::string>& args) {
    const Shape* shape = args.size() == 4 ? shape_named(args[0]) : nullptr;
    if (shape == nullptr) return 2;
    const fs::path path = args[2];
    std::string outcome;
    // Processor time of the reading alone: the machine is shared.
    const double start = cpu_seconds();
    double seconds = 0;
    if (args[1] == "ref") {
        const auto bytes = util::read_whole_file(path.string());
        if (!bytes) return 1;
        const format::CsvRecords records = format::parse_csv_records(*bytes);
        seconds = cpu_seconds() - start;
        outcome = fmt::format("{} records", records.records.size());
    } else if (shape->reviews) {
        const fs::path data = path.parent_path() / "data";
        const app::DataFolderLookup lookup = [data]() -> Result<fs::path, std::string> { return data; };
        app::DraftSaveGate gate;
        const auto result =
            app::read_shopify_reviews(lookup, gate, gate.next_ticket(), review_draft(path.parent_path()), path.string());
        seconds = cpu_seconds() - start;
        outcome = result ? fmt::format("{} added, {} unmatched, {} notes", result->added, result->unmatched,
                                       result->notes.size())
                         : result.error();
    } else {
        const auto listings = app::read_etsy_listings_csv(path.string());
        seconds = cpu_seconds() - start;
        outcome = listings ? fmt::format("{} listings", listings->size()) : listings.error();
    }
    std::ofstream(args[3]) << fmt::format("{:.6f} {}", seconds, outcome.substr(0, 200));
    return 0;
}

std::string self_path() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("/proc/self/exe") : path.string();
}

struct Reading {
    bool ok = false;
    double seconds = 0;
    std::uint64_t peak_bytes = 0;
    std::string outcome;
};

// The best of `rounds` readings.
Reading reading(const Shape& shape, const char* mode, const fs::path& path, int rounds) {
    std::vector<Reading> all;
    const fs::path out = path.parent_path() / fmt::format("{}.out", mode);
    for (int i = 0; i < rounds; ++i) {
        const Run run = run_child({self_path(), "hostile-csv-commands-child", shape.name, mode, path.string(),
                                   out.string()});
        const std::string text = util::read_whole_file(out.string()).value_or("");
        Reading r;
        const auto space = text.find(' ');
        if (!run.ok || space == std::string::npos) continue;
        r.ok = true;
        r.seconds = std::stod(text.substr(0, space));
        r.outcome = text.substr(space + 1);
        r.peak_bytes = static_cast<std::uint64_t>(run.peak_kib) * 1024;
        all.push_back(std::move(r));
    }
    if (all.empty()) return {};
    // The fastest time, as the others carry the shared machine's noise; the largest peak.
    Reading best = *std::min_element(all.begin(), all.end(),
                                     [](const Reading& a, const Reading& b) { return a.seconds < b.seconds; });
    for (const Reading& r : all) best.peak_bytes = std::max(best.peak_bytes, r.peak_bytes);
    return best;
}

fs::path input_file(const fs::path& dir, const Shape& shape, std::uint64_t count) {
    const fs::path folder = dir / fmt::format("{}-{}", shape.name, count);
    fs::create_directories(folder);
    const fs::path path = folder / "input.csv";
    std::error_code error;
    if (!fs::exists(path, error)) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        shape.write(out, count);
    }
    return path;
}

int hostile_csv_commands(const std::vector<std::string>& args) {
    fs::path dir = fs::temp_directory_path() / "vd-bench-hostile-csv";
    std::string only;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") dir = args[i + 1];
        if (args[i] == "--only") only = args[i + 1];
    }
    std::printf("processor seconds of the reading alone, best of 5 runs (3 from 16 MiB); the largest peak\n");
    std::printf("%-16s %5s %9s %8s %8s %6s %7s %9s %8s  %s\n", "input", "", "size MiB", "ours s", "ref s", "time",
                "growth", "peak MiB", "of bound", "outcome");
    double worst_time = 0;
    double worst_growth = 0;
    double worst_memory = 0;
    for (const Shape& shape : shapes()) {
        if (!only.empty() && only != shape.name) continue;
        std::printf("%-16s %s\n", shape.name, shape.what);
        double half = 0;
        for (const std::uint64_t count : {shape.full / 2, shape.full}) {
            const fs::path path = input_file(dir, shape, count);
            const std::uint64_t size = fs::file_size(path);
            const int rounds = size < 16 * MIB ? 5 : 3;
            const Reading ours = reading(shape, "ours", path, rounds);
            const Reading ref = reading(shape, "ref", path, rounds);
            const bool full = count == shape.full;
            const double time = ref.ok && ref.seconds > 0 ? ours.seconds / ref.seconds : 0;
            const double growth = full && half > 0 ? ours.seconds / half : 0;
            if (!full) half = ours.seconds;
            const double of_bound =
                static_cast<double>(ours.peak_bytes) / static_cast<double>(16 * size + 64 * MIB);
            worst_time = std::max(worst_time, time);
            worst_growth = std::max(worst_growth, growth);
            worst_memory = std::max(worst_memory, of_bound);
            std::printf("%-16s %5s %9.1f %8.3f %8.3f %5.2fx %7s %9.1f %8.2f  %s\n", "", full ? "full" : "half",
                        static_cast<double>(size) / MIB, ours.seconds, ref.seconds, time,
                        full ? fmt::format("{:.2f}x", growth).c_str() : "",
                        static_cast<double>(ours.peak_bytes) / MIB, of_bound,
                        ours.ok ? ours.outcome.c_str() : "CHILD FAILED");
            std::fflush(stdout);
            if (!ours.ok) worst_memory = std::max(worst_memory, 99.0);
        }
    }
    std::printf("worst time ratio %.2f, worst growth %.2f, worst memory ratio %.2f\n", worst_time, worst_growth,
                worst_memory);
    return 0;
}

}  // namespace

VD_BENCH_COMMAND("hostile-csv-commands", "[--dir DIR] [--only NAME]", hostile_csv_commands);
VD_BENCH_COMMAND("hostile-csv-commands-child", "(internal) NAME ours|ref PATH OUT", child);

}  // namespace vd::bench
