// Version resources read from the PE image itself. The image is never mapped
// or loaded: a handful of small positioned reads fetch the headers, the
// section table, the three levels of the resource directory (type 16, then
// name, then language) and the version block, each checked against the file
// size and the section that holds it. Only those three levels are visited, so
// a directory that points back at itself cannot make the walk go round.

#include "shelf/version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/platform.h"

namespace quillet::shelf {

namespace {

constexpr const char* kNoResource = "no version resource";

// A version block is at most 64 KiB: its length field has 16 bits.
constexpr std::uint32_t kMaxBlock = 0xFFFF;
constexpr std::uint32_t kResourceTypeVersion = 16;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Where the image's bytes come from: memory or positioned file reads.
class Source {
public:
    virtual ~Source() = default;
    // All n bytes at the offset, or false.
    virtual bool read(std::uint64_t offset, void* out, std::size_t n) const = 0;
    std::uint64_t size = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) { size = bytes.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override {
        if (offset > size || n > size - offset) return false;
        if (n != 0) std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Reads whole 4 KiB pages and keeps the few it has read: the headers, the
// resource directories and the version block usually share two or three
// pages, so a handful of small look-ups cost as many reads.
class FileSource final : public Source {
public:
    explicit FileSource(int fd, std::uint64_t file_size) : fd_(fd) { size = file_size; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override {
        if (offset > size || n > size - offset) return false;
        auto* dst = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            const std::uint64_t page_start = offset & ~std::uint64_t{kPage - 1};
            const Page* page = fetch(page_start);
            if (page == nullptr) return false;
            const std::size_t in_page = static_cast<std::size_t>(offset - page_start);
            if (in_page >= page->length) return false;
            const std::size_t take = std::min(n, page->length - in_page);
            std::memcpy(dst, page->bytes.data() + in_page, take);
            dst += take;
            n -= take;
            offset += take;
        }
        return true;
    }

private:
    static constexpr std::size_t kPage = 4096;
    static constexpr std::size_t kMaxPages = 32;
    struct Page {
        std::uint64_t start = 0;
        std::size_t length = 0;
        std::array<std::uint8_t, kPage> bytes;
    };

    const Page* fetch(std::uint64_t start) const {
        for (const auto& p : pages_)
            if (p->start == start) return p.get();
        auto page = std::make_unique<Page>();
        page->start = start;
        while (page->length < kPage && start + page->length < size) {
            const ssize_t got = ::pread(fd_, page->bytes.data() + page->length, kPage - page->length,
                                        static_cast<off_t>(start + page->length));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            page->length += static_cast<std::size_t>(got);
        }
        if (page->length == 0) return nullptr;
        if (pages_.size() == kMaxPages) pages_.erase(pages_.begin());
        pages_.push_back(std::move(page));
        return pages_.back().get();
    }

    int fd_;
    mutable std::vector<std::unique_ptr<Page>> pages_;
};

struct Section {
    std::uint32_t va = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
};

class Image {
public:
    explicit Image(const Source& src) : src_(src) {}

    // Reads the headers; false when this is no PE image with a resource
    // directory.
    bool open() {
        std::uint8_t dos[64];
        if (!src_.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
        const std::uint64_t pe = u32(dos + 0x3C);
        std::uint8_t head[24];
        if (!src_.read(pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return false;
        const std::uint16_t sections = u16(head + 4 + 2);
        const std::uint16_t opt_size = u16(head + 4 + 16);
        std::vector<std::uint8_t> opt(opt_size);
        if (opt_size < 2 || !src_.read(pe + 24, opt.data(), opt.size())) return false;
        std::size_t count_at = 0;
        switch (u16(opt.data())) {
            case 0x10B: count_at = 92; break;   // 32-bit image
            case 0x20B: count_at = 108; break;  // 64-bit image
            default: return false;
        }
        if (opt.size() < count_at + 4) return false;
        const std::uint32_t dirs = u32(opt.data() + count_at);
        const std::size_t res_at = count_at + 4 + 2 * 8;  // data directory 2: resources
        if (dirs <= 2 || opt.size() < res_at + 8) return false;
        res_rva_ = u32(opt.data() + res_at);
        if (res_rva_ == 0 || u32(opt.data() + res_at + 4) == 0) return false;

        if (std::size_t{sections} * 40 > src_.size) return false;  // before allocating for it
        std::vector<std::uint8_t> table(std::size_t{sections} * 40);
        if (!src_.read(pe + 24 + opt_size, table.data(), table.size())) return false;
        sections_.reserve(sections);
        for (std::size_t i = 0; i < sections; ++i) {
            const std::uint8_t* s = table.data() + i * 40;
            sections_.push_back(Section{u32(s + 12), u32(s + 8), u32(s + 16), u32(s + 20)});
        }
        return true;
    }

    // The file offset of an address and how many bytes of the section's file
    // data follow it (clamped to the file), or false.
    bool map(std::uint32_t rva, std::uint64_t& offset, std::uint64_t& available) const {
        for (const Section& s : sections_) {
            const std::uint64_t span = std::max(s.virtual_size, s.raw_size);
            if (rva < s.va || rva - std::uint64_t{s.va} >= span) continue;
            const std::uint64_t delta = rva - std::uint64_t{s.va};
            if (delta >= s.raw_size) return false;  // not backed by file data
            offset = std::uint64_t{s.raw_offset} + delta;
            if (offset >= src_.size) return false;
            available = std::min<std::uint64_t>(s.raw_size - delta, src_.size - offset);
            return true;
        }
        return false;
    }

    // Reads n bytes at an address, all within one section's file data.
    bool read_rva(std::uint32_t rva, void* out, std::size_t n) const {
        std::uint64_t off = 0;
        std::uint64_t avail = 0;
        return map(rva, off, avail) && avail >= n && src_.read(off, out, n);
    }

    // One directory's entries, as (name or id, offset) pairs.
    bool directory(std::uint32_t dir_offset, std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) const {
        std::uint8_t head[16];
        const std::uint64_t at = std::uint64_t{res_rva_} + dir_offset;
        if (at > 0xFFFFFFFFu || !read_rva(static_cast<std::uint32_t>(at), head, sizeof head)) return false;
        const std::size_t n = std::size_t{u16(head + 12)} + u16(head + 14);
        if (n * 8 > src_.size) return false;
        std::vector<std::uint8_t> raw(n * 8);
        if (n != 0 && (at + 16 > 0xFFFFFFFFu || !read_rva(static_cast<std::uint32_t>(at + 16), raw.data(), raw.size())))
            return false;
        entries.clear();
        for (std::size_t i = 0; i < n; ++i) entries.emplace_back(u32(raw.data() + i * 8), u32(raw.data() + i * 8 + 4));
        return true;
    }

    // The version resource's bytes: type 16, name 1 (else the first), the
    // neutral language (else US English, else the first).
    bool version_block(std::string& out) const {
        constexpr std::uint32_t kSubdir = 0x80000000u;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        if (!directory(0, entries)) return false;
        auto pick = [&](std::initializer_list<std::uint32_t> ids) -> const std::pair<std::uint32_t, std::uint32_t>* {
            for (std::uint32_t id : ids)
                for (const auto& e : entries)
                    if (e.first == id) return &e;
            return entries.empty() ? nullptr : &entries.front();
        };
        const std::pair<std::uint32_t, std::uint32_t>* type = nullptr;
        for (const auto& e : entries)
            if (e.first == kResourceTypeVersion) type = &e;
        if (type == nullptr || !(type->second & kSubdir)) return false;
        if (!directory(type->second & ~kSubdir, entries)) return false;
        const auto* name = pick({1});
        if (name == nullptr || !(name->second & kSubdir)) return false;
        if (!directory(name->second & ~kSubdir, entries)) return false;
        const auto* lang = pick({0, 0x409});
        if (lang == nullptr || (lang->second & kSubdir)) return false;

        std::uint8_t data_entry[16];
        const std::uint64_t at = std::uint64_t{res_rva_} + lang->second;
        if (at > 0xFFFFFFFFu || !read_rva(static_cast<std::uint32_t>(at), data_entry, sizeof data_entry)) return false;
        std::uint64_t off = 0;
        std::uint64_t avail = 0;
        if (!map(u32(data_entry), off, avail)) return false;
        const std::uint64_t n = std::min<std::uint64_t>({u32(data_entry + 4), avail, kMaxBlock});
        if (n < 6) return false;
        out.resize(static_cast<std::size_t>(n));
        return src_.read(off, out.data(), out.size());
    }

private:
    const Source& src_;
    std::uint32_t res_rva_ = 0;
    std::vector<Section> sections_;
};

// ------------------------------------------------------- block queries

struct Block {
    std::size_t begin = 0;        // first byte of the block
    std::size_t end = 0;          // just past it, clamped to its parent
    std::size_t key_begin = 0;    // the UTF-16 key
    std::size_t key_end = 0;      // at its NUL
    std::size_t value = 0;        // first byte of the value
    std::uint16_t value_length = 0;  // as stored: bytes, or units for text
    bool text = false;            // type 1: the value is text
    std::size_t children = 0;     // first child
};

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The block at `at` within [at, limit), or false when it is too short or
// has length 0 (which ends a walk over siblings).
bool block_at(std::string_view buf, std::size_t at, std::size_t limit, Block& b) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(buf.data());
    if (limit > buf.size() || at > limit || limit - at < 6) return false;
    const std::uint16_t length = u16(d + at);
    if (length < 6) return false;
    b.begin = at;
    b.end = std::min<std::size_t>(at + length, limit);
    b.value_length = u16(d + at + 2);
    const std::uint16_t type = u16(d + at + 4);
    b.text = type == 1;
    b.key_begin = at + 6;
    std::size_t k = b.key_begin;
    while (k + 2 <= b.end && u16(d + k) != 0) k += 2;
    b.key_end = k;
    b.value = std::min(align4(k + 2), b.end);
    const std::size_t value_bytes = std::size_t{b.value_length} * (type == 1 ? 2 : 1);
    b.children = std::min(align4(b.value + value_bytes), b.end);
    return true;
}

bool key_equals(std::string_view buf, const Block& b, std::string_view name) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(buf.data());
    if ((b.key_end - b.key_begin) / 2 != name.size() || b.key_end + 2 > b.end) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::uint16_t u = u16(d + b.key_begin + 2 * i);
        char c = name[i];
        if (u >= 'A' && u <= 'Z') u = static_cast<std::uint16_t>(u + 32);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (u != static_cast<unsigned char>(c)) return false;
    }
    return true;
}

// Follows a sub-block path from the root block; the named block, or false.
bool find_block(std::string_view buf, std::string_view path, Block& out) {
    Block cur;
    if (!block_at(buf, 0, buf.size(), cur)) return false;
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (path[pos] == '\\') {
            ++pos;
            continue;
        }
        std::size_t stop = path.find('\\', pos);
        if (stop == std::string_view::npos) stop = path.size();
        const std::string_view name = path.substr(pos, stop - pos);
        pos = stop;
        bool found = false;
        Block child;
        for (std::size_t at = cur.children; block_at(buf, at, cur.end, child); at = align4(child.end)) {
            if (key_equals(buf, child, name)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
        cur = child;
    }
    out = cur;
    return true;
}

// UTF-16 code units to UTF-8; an unpaired surrogate gives U+FFFD.
std::string utf16_to_utf8(const std::uint8_t* p, std::size_t units) {
    std::string out;
    out.reserve(units);
    auto put = [&](std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = u16(p + 2 * i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint32_t v = u16(p + 2 * (i + 1));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

// A text value: the reported length taken as 16-bit units, clamped to the
// value's block, trailing NUL units dropped.
std::string string_value(std::string_view buf, std::string_view path) {
    Block b;
    if (!find_block(buf, path, b)) return {};
    std::size_t units = std::min<std::size_t>(b.value_length, (b.end - b.value) / 2);
    const auto* d = reinterpret_cast<const std::uint8_t*>(buf.data()) + b.value;
    while (units > 0 && u16(d + 2 * (units - 1)) == 0) --units;
    return utf16_to_utf8(d, units);
}

std::string hex8(std::uint32_t key) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", key);
    return s;
}

}  // namespace

VersionStrings version_strings_from_block(std::string_view buf) {
    std::vector<std::uint32_t> keys;
    if (auto t = query_version_value(buf, "\\VarFileInfo\\Translation"); t && t->size() >= 4) {
        const auto* d = reinterpret_cast<const std::uint8_t*>(t->data());
        keys.push_back((std::uint32_t{u16(d)} << 16) | u16(d + 2));
    }
    for (std::uint32_t k : {0x040904B0u, 0x040904E4u, 0x04090000u}) keys.push_back(k);
    VersionStrings out;
    for (std::uint32_t key : keys) {
        const std::string prefix = "\\StringFileInfo\\" + hex8(key) + "\\";
        VersionStrings got;
        for (std::size_t i = 0; i < kVersionValueNames.size(); ++i)
            got.values[i] = string_value(buf, prefix + std::string(kVersionValueNames[i]));
        if (!got.file_version().empty()) return got;
    }
    return out;
}

namespace {

Result<VersionStrings> strings_of(const Source& src) {
    Image image(src);
    std::string block;
    if (!image.open() || !image.version_block(block)) return fail(kNoResource);
    // The root block's own length bounds everything inside it.
    const std::size_t root = std::min<std::size_t>(u16(reinterpret_cast<const std::uint8_t*>(block.data())), block.size());
    if (root < 6) return fail(kNoResource);
    block.resize(root);
    return version_strings_from_block(block);
}

}  // namespace

std::optional<std::string_view> query_version_value(std::string_view block, std::string_view sub_block) {
    Block b;
    if (!find_block(block, sub_block, b)) return std::nullopt;
    // The stored length is bytes for binary values, units for text; either
    // way the value stops at its block's end.
    const std::size_t bytes = std::size_t{b.value_length} * (b.text ? 2 : 1);
    return block.substr(b.value, std::min(bytes, b.end - b.value));
}

Result<std::string> version_block_bytes(std::span<const std::uint8_t> bytes) {
    MemorySource src(bytes);
    Image image(src);
    std::string block;
    if (!image.open() || !image.version_block(block)) return fail(kNoResource);
    return block;
}

Result<VersionStrings> read_version_info_bytes(std::span<const std::uint8_t> bytes) {
    return strings_of(MemorySource(bytes));
}

Result<VersionStrings> read_version_info(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error_text(errno));
    struct stat st;
    Result<VersionStrings> out = fail(kNoResource);
    if (::fstat(fd, &st) != 0) {
        out = fail(os_error_text(errno));
    } else if (S_ISREG(st.st_mode)) {
        out = strings_of(FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
    }
    ::close(fd);
    return out;
}

}  // namespace quillet::shelf
