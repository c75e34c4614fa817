#include "kernels/cloud_file.h"

#include <cstring>

#include "kernels/header_words.h"

namespace kernels {
namespace {

using header::add;
using header::Line;
using header::multiply;
using header::next_line;
using header::next_word;
using header::parse_number;
using header::word_is;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(const char* a, std::size_t size, const char* b) noexcept {
    if (std::strlen(b) != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

bool parse_pcd(const char* text, std::size_t size, PcdHeader* header) noexcept {
    PcdRefusal why;
    return parse_pcd_header(text, size, header, &why);
}

}  // namespace

namespace {

// Bytes of one PLY scalar type, or 0 for an unknown one.
std::uint64_t ply_type_size(const Line& type) noexcept {
    static const struct {
        const char* name;
        std::uint64_t size;
    } types[] = {
        {"char", 1},  {"uchar", 1},  {"int8", 1},   {"uint8", 1},  {"short", 2},   {"ushort", 2},
        {"int16", 2}, {"uint16", 2}, {"int", 4},    {"uint", 4},   {"int32", 4},   {"uint32", 4},
        {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8},
    };
    for (const auto& t : types) {
        if (word_is(type, t.name)) return t.size;
    }
    return 0;
}

struct PlyLayout {
    bool ascii = false;
    std::uint64_t vertices = 0;      // the vertex element's count
    std::uint64_t records = 0;       // the counts of all elements, added up
    std::uint64_t data_bytes = 0;    // binary: the size of all elements' records
    std::size_t header_bytes = 0;    // up to and including the end_header line's end
};

// Parses the PLY header at the start of text[0, size); false as for PCD, and
// also for a binary file with list properties (their size cannot be known
// from the header).
bool parse_ply_header(const char* text, std::size_t size, PlyLayout* layout) noexcept {
    PlyLayout result;
    bool first = true;
    bool have_format = false;
    bool has_lists = false;
    std::uint64_t count = 0;      // of the element being read
    std::uint64_t row = 0;        // its record size so far
    std::uint64_t bytes = 0;      // of the elements before it

    const char* p = text;
    const char* const end = text + size;
    while (p < end) {
        Line line;
        if (!next_line(&p, end, &line)) return false;
        Line key;
        const bool words = next_word(&line, &key);
        if (first) {
            if (!words || !word_is(key, "ply")) return false;
            first = false;
            continue;
        }
        if (!words || word_is(key, "comment") || word_is(key, "obj_info")) continue;
        Line word;
        if (word_is(key, "format")) {
            if (!next_word(&line, &word)) return false;
            if (word_is(word, "ascii")) {
                result.ascii = true;
            } else if (!word_is(word, "binary_little_endian") && !word_is(word, "binary_big_endian")) {
                return false;
            }
            have_format = true;
        } else if (word_is(key, "element")) {
            std::uint64_t total = 0;
            if (!multiply(count, row, &total) || !add(&bytes, total)) return false;
            Line name;
            if (!next_word(&line, &name) || !next_word(&line, &word) || !parse_number(word, &count) ||
                !add(&result.records, count)) {
                return false;
            }
            if (word_is(name, "vertex")) result.vertices = count;
            row = 0;
        } else if (word_is(key, "property")) {
            if (!next_word(&line, &word)) return false;
            if (word_is(word, "list")) {
                has_lists = true;
                continue;
            }
            const std::uint64_t bytes_of_type = ply_type_size(word);
            if (!bytes_of_type || !add(&row, bytes_of_type)) return false;
        } else if (word_is(key, "end_header")) {
            std::uint64_t total = 0;
            if (!have_format || !multiply(count, row, &total) || !add(&bytes, total)) return false;
            if (has_lists && !result.ascii) return false;
            result.data_bytes = bytes;
            result.header_bytes = static_cast<std::size_t>(p - text);
            *layout = result;
            return true;
        } else {
            return false;
        }
    }
    return false;
}

}  // namespace

CloudFormat format_of_extension(const char* extension, std::size_t size) noexcept {
    if (same_text(extension, size, ".pcd")) return CloudFormat::pcd;
    if (same_text(extension, size, ".ply")) return CloudFormat::ply;
    if (same_text(extension, size, ".pts")) return CloudFormat::pts;
    if (same_text(extension, size, ".xyz") || same_text(extension, size, ".xyzn") ||
        same_text(extension, size, ".xyzrgb")) {
        return CloudFormat::xyz;
    }
    return CloudFormat::unknown;
}

bool expected_content(CloudFormat format, const char* head, std::size_t size,
                      std::uint64_t points, Completeness* out) noexcept {
    Completeness c;
    switch (format) {
        case CloudFormat::pcd: {
            PcdHeader layout;
            if (!parse_pcd(head, size, &layout)) return false;
            c.points = layout.points;
            std::uint64_t data = 0;
            switch (layout.data) {
                case PcdData::ascii:
                    c.unit = Completeness::Unit::line_ends;
                    c.at_least = layout.points;
                    c.from = layout.header_bytes;
                    *out = c;
                    return true;
                case PcdData::binary:
                    if (!multiply(layout.points, layout.row_bytes, &data)) return false;
                    break;
                case PcdData::binary_compressed:
                    // Two little-endian uint32 after the header: the sizes of
                    // the compressed block that follows and of its contents.
                    data = 8;
                    if (size >= layout.header_bytes + 8) {
                        const auto* b = reinterpret_cast<const unsigned char*>(head) + layout.header_bytes;
                        data += b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint64_t>(b[3]) << 24);
                    }
                    break;
            }
            c.at_least = layout.header_bytes;
            if (!add(&c.at_least, data)) return false;
            *out = c;
            return true;
        }
        case CloudFormat::ply: {
            PlyLayout layout;
            if (!parse_ply_header(head, size, &layout)) return false;
            c.points = layout.vertices;
            if (layout.ascii) {
                c.unit = Completeness::Unit::line_ends;
                c.at_least = layout.records;
                c.from = layout.header_bytes;
            } else {
                c.at_least = layout.header_bytes;
                if (!add(&c.at_least, layout.data_bytes)) return false;
            }
            *out = c;
            return true;
        }
        case CloudFormat::xyz:
            c.unit = Completeness::Unit::line_ends;
            c.at_least = points;
            c.points = points;
            *out = c;
            return true;
        case CloudFormat::pts: {
            // An empty head may come with no memory at all: memchr must not
            // see its null pointer.
            const char* eol = size ? static_cast<const char*>(std::memchr(head, '\n', size)) : nullptr;
            Line line = {head, eol ? eol : head};
            Line word;
            if (!eol || !next_word(&line, &word) || !parse_number(word, &c.points)) return false;
            c.unit = Completeness::Unit::line_ends;
            c.at_least = c.points;
            if (!add(&c.at_least, 1)) return false;
            *out = c;
            return true;
        }
        case CloudFormat::unknown:
            break;
    }
    return false;
}

bool declares_no_points(const char* head, std::size_t size) noexcept {
    PcdHeader pcd;
    if (parse_pcd(head, size, &pcd)) return pcd.points == 0;
    PlyLayout ply;
    return parse_ply_header(head, size, &ply) && ply.vertices == 0;
}

}  // namespace kernels
