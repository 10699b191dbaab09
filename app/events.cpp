#include "app/events.hpp"

#include "vd-core/util/json.hpp"

#include <fmt/format.h>

namespace vd::app {

namespace {

Json string_list(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& text : texts) {
        out.push_back(text);
    }
    return out;
}

Json outcome_json(const UploadOutcome& outcome) {
    Json parts = Json::array();
    for (const auto& part : outcome.parts) {
        Json summary = Json::object();
        for (const auto& [kind, tally] : part.summary) {
            Json t = Json::object();
            t["created"] = tally.created;
            t["skipped"] = tally.skipped;
            t["failed"] = tally.failed;
            summary[kind] = std::move(t);
        }
        Json p = Json::object();
        p["name"] = part.name;
        p["status"] = part.status;
        p["summary"] = std::move(summary);
        parts.push_back(std::move(p));
    }
    Json out = Json::object();
    out["parts"] = std::move(parts);
    out["failures"] = string_list(outcome.failures);
    out["notes"] = string_list(outcome.notes);
    out["stopped_at"] = outcome.stopped_at ? Json(*outcome.stopped_at) : Json(nullptr);
    return out;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Result<void, std::string> EventSink::emit(std::string_view name, std::string payload) noexcept {
    try {
        if (!is_valid_event_name(name)) {
            return fail(fmt::format("invalid event name {}", util::dump_compact(Json(std::string(name)))));
        }
        return deliver(name, std::move(payload));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    } catch (...) {
        return fail(std::string("the event could not be sent"));
    }
}

std::uint64_t progress_done_bytes(std::uint64_t done, std::uint64_t extra, std::uint64_t total) {
    if (done >= total || extra >= total - done) {
        return total;
    }
    return done + extra;
}

std::string write_upload_progress(const UploadProgress& progress) {
    Json out = Json::object();
    out["phase"] = progress.phase;
    out["file"] = progress.file;
    out["done_bytes"] = progress.done_bytes;
    out["total_bytes"] = progress.total_bytes;
    out["done_files"] = progress.done_files;
    out["total_files"] = progress.total_files;
    out["message"] = progress.message;
    return util::dump_compact(out);
}

std::string write_upload_finished(const UploadFinished& finished) {
    Json out = Json::object();
    out["phase"] = finished.phase;
    out["message"] = finished.message;
    out["outcome"] = finished.outcome ? outcome_json(*finished.outcome) : Json(nullptr);
    return util::dump_compact(out);
}

std::string write_log_line(std::string_view line) {
    return util::dump_compact(Json(std::string(line)));
}

std::string write_progress(const Progress& progress) {
    Json out = Json::object();
    out["step"] = std::string(progress.step);
    out["done"] = progress.done;
    out["total"] = progress.total;
    return util::dump_compact(out);
}

Result<void, std::string> emit_read_progress(EventSink& sink, std::string_view event_name,
                                             const Progress& progress) {
    return sink.emit(event_name, write_progress(progress));
}

void report_etsy_progress(EventSink& sink, std::string_view step, std::uint64_t done) {
    (void)emit_read_progress(sink, "etsy-progress", Progress{step, done, 0});
}

void report_shopify_progress(EventSink& sink, std::string_view step, std::uint64_t done) {
    (void)emit_read_progress(sink, "shopify-progress", Progress{step, done, 0});
}

}  // namespace vd::app
