#include "shelf/moduleinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/platform.h"
#include "json/json.h"
#include "json/json5.h"

namespace quillet::shelf {

namespace {

using json::Value;

// The model reaches three levels deep (the document, its class list, a
// class); anything nested deeper is either skipped under an unknown key or
// no text where text is wanted, so the strict reading keeps only those
// levels and nesting of any depth below them costs no recursion.
constexpr int kModelLevels = 3;

// The array form (an object's values listed in declaration order) is taken
// only from the strict reading.
enum class Reading { Json, Json5 };

// A text value: a string, or null for none. Anything else rejects.
bool read_text(const Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
}

// Reads the object's members whose keys the table names (a key given twice
// rejects) and skips the others; or, in the strict reading, an array of the
// values in key order. `assign(i, value)` takes the value of key i.
template <std::size_t N, class Assign>
bool read_fields(const Value& v, Reading reading, const std::array<std::string_view, N>& keys, Assign assign) {
    if (v.is_object()) {
        std::array<bool, N> seen{};
        for (const json::Member& m : v.as_object()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (m.key != keys[i]) continue;
                if (seen[i]) return false;
                seen[i] = true;
                if (!assign(i, m.value)) return false;
                break;
            }
        }
        return true;
    }
    if (reading == Reading::Json && v.is_array()) {
        const json::Array& a = v.as_array();
        if (a.size() > N) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!assign(i, a[i])) return false;
        return true;
    }
    return false;
}

bool read_class(const Value& v, Reading reading, ClassInfoDoc& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"Category", "Vendor", "Version"};
    return read_fields(v, reading, kKeys, [&](std::size_t i, const Value& f) {
        switch (i) {
            case 0: return read_text(f, out.category);
            case 1: return read_text(f, out.vendor);
            default: return read_text(f, out.version);
        }
    });
}

bool read_factory(const Value& v, Reading reading, std::optional<FactoryInfoDoc>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    static constexpr std::array<std::string_view, 1> kKeys = {"Vendor"};
    FactoryInfoDoc f;
    if (!read_fields(v, reading, kKeys, [&](std::size_t, const Value& x) { return read_text(x, f.vendor); }))
        return false;
    out = std::move(f);
    return true;
}

bool read_classes(const Value& v, Reading reading, std::vector<ClassInfoDoc>& out) {
    if (!v.is_array()) return false;  // null included
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
        if (!read_class(e, reading, out.emplace_back())) return false;
    }
    return true;
}

std::optional<ModuleInfoDoc> read_doc(const Value& v, Reading reading) {
    static constexpr std::array<std::string_view, 4> kKeys = {"Version", "Vendor", "Factory Info", "Classes"};
    if (reading == Reading::Json5 && !v.is_object()) return std::nullopt;
    ModuleInfoDoc doc;
    const bool ok = read_fields(v, reading, kKeys, [&](std::size_t i, const Value& f) {
        switch (i) {
            case 0: return read_text(f, doc.version);
            case 1: return read_text(f, doc.vendor);
            case 2: return read_factory(f, reading, doc.factory_info);
            default: return read_classes(f, reading, doc.classes);
        }
    });
    if (!ok) return std::nullopt;
    return doc;
}

bool valid_utf8(std::string_view s) {
    // Plain ASCII is the usual case and needs no copy.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return lossy_utf8(s) == s;
    return true;
}

}  // namespace

std::optional<ModuleInfoDoc> moduleinfo_from_text(std::string_view text) {
    if (text.size() > kModuleInfoMaxBytes || !valid_utf8(text)) return std::nullopt;
    if (auto strict = json::parse_outer_levels(text, kModelLevels)) {
        if (auto doc = read_doc(*strict, Reading::Json)) return doc;
    }
    if (auto loose = json::parse_json5(text)) return read_doc(*loose, Reading::Json5);
    return std::nullopt;
}

std::optional<ModuleInfoDoc> read_moduleinfo(const std::filesystem::path& file) {
    // Only regular files are read, and only up to the cap: a device or pipe
    // named moduleinfo.json must not block or flood the scan.
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kModuleInfoMaxBytes) return std::nullopt;
    auto text = read_file(file);
    if (!text) return std::nullopt;
    return moduleinfo_from_text(*text);
}

}  // namespace quillet::shelf
