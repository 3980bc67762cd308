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

Result<std::vector<LibrarianEntry>> librarian_entries_from_json_text(std::string_view text) {
    return json::from_text<std::vector<LibrarianEntry>>(text);
}

}  // namespace quillet::librarian
