/*
 * Writes a CompactIndex as the LibrarianIndex record's compact JSON text, or turns it into that
 * record. put_index and put_entry run twice over the same index: first with Measuring, which only
 * adds up byte counts, then with Writing into a string reserved to that total. Both passes
 * therefore make the same sequence of text, quoted and number calls. Entries follow index.order,
 * and duplicate groups are written as path texts. Absent durations and tempos become null, and
 * to_index walks the same order and fields.
 */
#include "librarian/compact_index.h"

#include <charconv>

#include "json/json.h"

namespace quillet::librarian {

namespace {

// Measures what Writing appends: text as is, quoted strings at their raw size
// (exact unless a string needs escapes, which only grows the buffer once).
struct Measuring {
    // quoted counts the bytes plus two quotes only, but escapes and U+FFFD replacements make the
    // written text longer, so the reserve is a lower bound: a"b measures 5 and writes 6.
    std::size_t size = 0;
    void text(std::string_view s) { size += s.size(); }
    void quoted(std::string_view s) { size += s.size() + 2; }
    // Counts decimal digits by dividing by ten: 0 has 1 and 12345 has 5, as to_chars writes them.
    void number(std::uint64_t u) {
        std::size_t digits = 1;
        for (; u >= 10; u /= 10) ++digits;
        size += digits;
    }
};

struct Writing {
    std::string& out;
    void text(std::string_view s) { out.append(s); }
    void quoted(std::string_view s) { json::append_quoted(out, s); }
    void number(std::uint64_t u) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, u);
        out.append(buf, r.ptr);
    }
};

// The record writer's layout for one entry: keys in field order, absent
// numbers as null.
template <class Out>
void put_entry(Out& o, const CompactIndex& index, std::size_t i) {
    // Entries and listing files share the listing position i.
    const CompactEntry& e = index.entries[i];
    const FoundFile& f = index.listing.files[i];
    o.text("{\"path\":");
    o.quoted(index.path(i));
    o.text(",\"relative\":");
    o.quoted(index.relative(i));
    o.text(",\"name\":");
    o.quoted(index.name(i));
    o.text(",\"extension\":");
    o.quoted(index.extension(i));
    o.text(",\"size_bytes\":");
    o.number(f.size_bytes);
    o.text(",\"modified_ms\":");
    o.number(f.modified_ms);
    o.text(",\"is_duplicate\":");
    o.text(e.is_duplicate ? "true" : "false");
    o.text(",\"is_hash_duplicate\":");
    o.text(e.is_hash_duplicate ? "true" : "false");
    o.text(",\"duration_ms\":");
    if (e.has_duration) o.number(e.duration_ms);
    else o.text("null");
    o.text(",\"audio_kind\":");
    // Code 0 writes the empty text, for a file not analysed.
    o.quoted(kAudioKinds[e.audio_kind]);
    o.text(",\"bpm_estimate\":");
    if (e.has_bpm) o.number(e.bpm_estimate);
    else o.text("null");
    o.text("}");
}

template <class Out>
void put_index(Out& o, const CompactIndex& index) {
    o.text("{\"roots\":[");
    for (std::size_t k = 0; k < index.roots.size(); ++k) {
        if (k > 0) o.text(",");
        o.quoted(index.roots[k]);
    }
    o.text("],\"entries\":[");
    for (std::size_t k = 0; k < index.order.size(); ++k) {
        if (k > 0) o.text(",");
        put_entry(o, index, index.order[k]);
    }
    o.text("],\"duplicate_groups\":[");
    for (std::size_t g = 0; g < index.groups.size(); ++g) {
        if (g > 0) o.text(",");
        o.text("[");
        for (std::size_t k = 0; k < index.groups[g].size(); ++k) {
            if (k > 0) o.text(",");
            o.quoted(index.path(index.groups[g][k]));
        }
        o.text("]");
    }
    o.text("]}");
}

}  // namespace

// Looks from code 1 on, so any text not in the table, the empty one included, maps to 0; "loop"
// gives 2.
std::uint8_t audio_kind_code(std::string_view kind) {
    for (std::uint8_t k = 1; k < std::size(kAudioKinds); ++k)
        if (kAudioKinds[k] == kind) return k;
    return 0;
}

std::string index_json_text(const CompactIndex& index) {
    Measuring m;
    put_index(m, index);
    std::string out;
    // The second pass then writes into one allocation unless escapes push past it.
    out.reserve(m.size);
    Writing w{out};
    put_index(w, index);
    return out;
}

// Walks index.order as the JSON does, setting duration_ms and bpm_estimate only when present, and
// turns each group's positions into path texts.
LibrarianIndex to_index(const CompactIndex& index) {
    LibrarianIndex out;
    out.roots = index.roots;
    out.entries.reserve(index.order.size());
    for (std::uint32_t i : index.order) {
        const CompactEntry& e = index.entries[i];
        LibrarianEntry& le = out.entries.emplace_back();
        le.path = std::string(index.path(i));
        le.relative = std::string(index.relative(i));
        le.name = std::string(index.name(i));
        le.extension = std::string(index.extension(i));
        le.size_bytes = index.listing.files[i].size_bytes;
        le.modified_ms = index.listing.files[i].modified_ms;
        le.is_duplicate = e.is_duplicate;
        le.is_hash_duplicate = e.is_hash_duplicate;
        if (e.has_duration) le.duration_ms = e.duration_ms;
        le.audio_kind = std::string(kAudioKinds[e.audio_kind]);
        if (e.has_bpm) le.bpm_estimate = e.bpm_estimate;
    }
    out.duplicate_groups.reserve(index.groups.size());
    for (const auto& g : index.groups) {
        auto& paths = out.duplicate_groups.emplace_back();
        paths.reserve(g.size());
        for (std::uint32_t i : g) paths.emplace_back(index.path(i));
    }
    return out;
}

}  // namespace quillet::librarian
