/*
 * Describes the three librarian records to the JSON kit and adds two hand-written paths: the index
 * writer, which reserves one buffer from an estimate before writing the record, and the progress
 * text, written key by key. Each json_record builds a function-local static record once, on its
 * first call, and then every caller shares it.
 */
#include "librarian/librarian_records.h"

namespace quillet::librarian {

using json::field;
using json::Presence;

const json::Record<LibrarianEntry>& json_record(const LibrarianEntry*) {
    static const json::Record<LibrarianEntry> rec{
        "LibrarianEntry",
        {
            field("path", &LibrarianEntry::path),
            field("relative", &LibrarianEntry::relative),
            field("name", &LibrarianEntry::name),
            field("extension", &LibrarianEntry::extension),
            field("size_bytes", &LibrarianEntry::size_bytes),
            field("modified_ms", &LibrarianEntry::modified_ms),
            field("is_duplicate", &LibrarianEntry::is_duplicate),
            field("is_hash_duplicate", &LibrarianEntry::is_hash_duplicate, Presence::Defaulted),
            field("duration_ms", &LibrarianEntry::duration_ms, Presence::Defaulted),
            field("audio_kind", &LibrarianEntry::audio_kind, Presence::Defaulted),
            field("bpm_estimate", &LibrarianEntry::bpm_estimate, Presence::Defaulted),
        }};
    return rec;
}

const json::Record<LibrarianIndex>& json_record(const LibrarianIndex*) {
    static const json::Record<LibrarianIndex> rec{
        "LibrarianIndex",
        {
            field("roots", &LibrarianIndex::roots),
            field("entries", &LibrarianIndex::entries),
            field("duplicate_groups", &LibrarianIndex::duplicate_groups),
        }};
    return rec;
}

const json::Record<LibrarianProgress>& json_record(const LibrarianProgress*) {
    static const json::Record<LibrarianProgress> rec{
        "LibrarianProgress",
        {
            field("current", &LibrarianProgress::current),
            field("total", &LibrarianProgress::total),
            field("path", &LibrarianProgress::path),
            field("phase", &LibrarianProgress::phase),
        }};
    return rec;
}

void write(json::Writer& w, const LibrarianIndex& index) {
    // Keys, numbers and flags of one entry take under 200 bytes.
    std::size_t estimate = 64;
    // Each root adds its length plus 3 for its quotes and comma: a root "/music" (6 bytes) adds 9.
    for (const auto& r : index.roots) estimate += r.size() + 3;
    // Each entry adds its five strings plus 200: path 40, relative 20, name 10, extension 3 and
    // "loop" 4 come to 277.
    for (const auto& e : index.entries)
        estimate += e.path.size() + e.relative.size() + e.name.size() + e.extension.size() + e.audio_kind.size() + 200;
    for (const auto& g : index.duplicate_groups)
        for (const auto& p : g) estimate += p.size() + 3;
    // The sum is only an estimate: escaped characters can make the text longer.
    w.reserve(estimate);
    // The null pointer only picks the overload, and json_record never reads it.
    json::write_record(w, json_record(static_cast<const LibrarianIndex*>(nullptr)), index);
}

std::string librarian_progress_json(std::uint64_t current, std::uint64_t total, std::string_view path,
                                    std::string_view phase) {
    json::Writer w;
    w.reserve(path.size() + phase.size() + 80);
    // The keys follow the order of the LibrarianProgress record's fields, which keeps this text
    // the same as that record writer's output.
    w.begin_object();
    w.key("current");
    w.uinteger(current);
    w.key("total");
    w.uinteger(total);
    w.key("path");
    w.string(path);
    w.key("phase");
    w.string(phase);
    w.end_object();
    return w.take();
}

Result<std::vector<LibrarianEntry>> librarian_entries_from_json_text(std::string_view text) {
    return json::from_text<std::vector<LibrarianEntry>>(text);
}

}  // namespace quillet::librarian
