/*
 * Loads style profiles from a JSON file whose top level holds a styles list. read_style_profiles
 * reads the file, rejects invalid UTF-8, parses it and maps it through the StyleProfilesFile
 * record onto StyleProfile records. The StyleProfile record carries a hand-built bpm_range field
 * whose reader accepts null or exactly two u16 values and whose writer emits null or a two-number
 * array. style_profiles_path chooses the file beside an installed program, or else falls back to
 * the build-time assets folder.
 */
#include "librarian/style_profiles.h"

#include "base/platform.h"

namespace quillet::librarian {

using json::field;
using json::Presence;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

struct StyleProfilesFile {
    std::vector<StyleProfile> styles;
};

const json::Record<StyleProfilesFile>& json_record(const StyleProfilesFile*) {
    static const json::Record<StyleProfilesFile> rec{"StyleProfilesFile",
                                                     {field("styles", &StyleProfilesFile::styles)}};
    return rec;
}

// Any Int-kind value, and any UInt above 65535, is rejected with a message showing the number; for
// example, 70000 gives "invalid value: integer `70000`, expected u16". Other kinds get a type
// error.
json::ReadError read_u16(const json::Value& v, const json::Origin& o, std::uint16_t& out) {
    std::uint64_t wide = 0;
    if (v.kind() == json::Kind::Int || (v.kind() == json::Kind::UInt && v.as_uint() > 65535)) {
        std::string shown = v.kind() == json::Kind::Int ? std::to_string(v.as_int()) : std::to_string(v.as_uint());
        return json::with_place("invalid value: integer `" + shown + "`, expected u16", o, v.end);
    }
    if (v.kind() != json::Kind::UInt) return json::invalid_type(v, o, "u16");
    wide = v.as_uint();
    out = static_cast<std::uint16_t>(wide);
    return std::nullopt;
}

// A tempo range: null, or an array of exactly two u16 values.
json::ReadError read_bpm_range(const json::Value& v, const json::Origin& o,
                               std::optional<std::array<std::uint16_t, 2>>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    constexpr std::string_view kExpected = "an array of length 2";
    if (!v.is_array()) return json::invalid_type(v, o, kExpected);
    const json::Array& a = v.as_array();
    std::array<std::uint16_t, 2> range{};
    // Elements are read in order, so a short array reports the first missing index; for example,
    // [90] gives "invalid length 1, expected an array of length 2".
    for (std::size_t i = 0; i < 2; ++i) {
        if (i >= a.size())
            return json::with_place("invalid length " + std::to_string(i) + ", expected " + std::string(kExpected), o,
                                    v.end);
        if (auto err = read_u16(a[i], o, range[i])) return err;
    }
    // Extra elements are checked only after the first two pass. With source text, the error is
    // "trailing characters", placed one byte past the start of the third element; without source
    // text, the length is reported instead.
    if (a.size() > 2) {
        if (o.has_text()) return json::with_place("trailing characters", o, a[2].begin + std::size_t{1});
        return "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array";
    }
    // out is assigned only on success, so a failed read leaves the earlier value in place.
    out = range;
    return std::nullopt;
}

}  // namespace

const json::Record<StyleProfile>& json_record(const StyleProfile*) {
    // A lambda builds the record so that bpm_range can get its own read and write. Field order
    // puts bpm_range fifth and prefer_kinds last, which is where defaulted fields may be omitted
    // in the array form.
    static const json::Record<StyleProfile> rec = [] {
        json::Record<StyleProfile> r{
            "StyleProfile",
            {
                field("id", &StyleProfile::id),
                field("label", &StyleProfile::label),
                field("keywords", &StyleProfile::keywords),
                field("staples", &StyleProfile::staples),
            }};
        json::Field<StyleProfile> range;
        range.key = "bpm_range";
        range.presence = Presence::Defaulted;
        range.read = [](const json::Value& v, const json::Origin& o, StyleProfile& p) {
            return read_bpm_range(v, o, p.bpm_range);
        };
        range.write = [](json::Writer& w, const StyleProfile& p) {
            if (!p.bpm_range) {
                w.null();
                return;
            }
            w.begin_array();
            w.uinteger((*p.bpm_range)[0]);
            w.uinteger((*p.bpm_range)[1]);
            w.end_array();
        };
        r.fields.push_back(std::move(range));
        r.fields.push_back(field("prefer_kinds", &StyleProfile::prefer_kinds, Presence::Defaulted));
        return r;
    }();
    return rec;
}

std::filesystem::path style_profiles_path() {
    // An installed program keeps its data at a fixed place relative to
    // itself (QUILLET_INSTALLED_ASSETS, from the program's folder), which
    // also holds when the tree was staged elsewhere (DESTDIR) or moved; a
    // program run from its build folder has none there and reads the
    // folder fixed at build time.
    std::error_code ec;
    // If /proc/self/exe cannot be resolved, the folder fixed at build time is used.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path installed = self.parent_path() / QUILLET_INSTALLED_ASSETS / "style-profiles.json";
        // lexically_normal folds away the ".." steps that the relative asset path may add.
        if (is_file(installed)) return installed.lexically_normal();
    }
    return std::filesystem::path(QUILLET_ASSETS_DIR) / "style-profiles.json";
}

Result<std::vector<StyleProfile>> read_style_profiles(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return fail("Could not read style profiles: " + text.error());
    if (lossy_utf8(*text) != *text) return fail("Could not read style profiles: " + std::string(kNotUtf8));

    auto parsed = json::parse(*text);
    if (!parsed) return fail("Invalid style profiles JSON: " + parsed.error());
    const json::Origin origin{*text};
    // The array form holds the one field; the record kit would count it as
    // "1 elements".
    if (parsed->is_array() && parsed->as_array().empty())
        return fail("Invalid style profiles JSON: " +
                    json::with_place("invalid length 0, expected struct StyleProfilesFile with 1 element", origin,
                                     parsed->end));
    // The origin is passed so that the record reader's errors carry a line and column in the file
    // text.
    auto file_record = json::from_value<StyleProfilesFile>(*parsed, origin);
    if (!file_record) return fail("Invalid style profiles JSON: " + file_record.error());
    return std::move(file_record->styles);
}

Result<std::vector<StyleProfile>> list_style_profiles() { return read_style_profiles(style_profiles_path()); }

}  // namespace quillet::librarian
