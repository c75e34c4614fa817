#include "kernels/cloud_file.h"

#include <cstring>

namespace kernels {
namespace {

struct Line {
    const char* begin;
    const char* end;
};

// The line at *p, up to its '\n', advancing *p past that; false when no
// line end comes before end (the header goes on past what was read).
bool next_line(const char** p, const char* end, Line* line) noexcept {
    const auto* eol =
        static_cast<const char*>(std::memchr(*p, '\n', static_cast<std::size_t>(end - *p)));
    if (!eol) return false;
    *line = {*p, eol};
    *p = eol + 1;
    return true;
}

bool add(std::uint64_t* sum, std::uint64_t value) noexcept {
    if (*sum > UINT64_MAX - value) return false;
    *sum += value;
    return true;
}

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t* product) noexcept {
    if (a && b > UINT64_MAX / a) return false;
    *product = a * b;
    return true;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(const char* a, std::size_t size, const char* b) noexcept {
    if (std::strlen(b) != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// The next whitespace-separated word of line, advancing line.begin past it.
bool next_word(Line* line, Line* word) noexcept {
    const char* p = line->begin;
    while (p < line->end && is_space(*p)) ++p;
    const char* q = p;
    while (q < line->end && !is_space(*q)) ++q;
    line->begin = q;
    *word = {p, q};
    return p < q;
}

bool word_is(const Line& word, const char* text) noexcept {
    const std::size_t n = std::strlen(text);
    return static_cast<std::size_t>(word.end - word.begin) == n &&
           std::memcmp(word.begin, text, n) == 0;
}

bool parse_number(const Line& word, std::uint64_t* value) noexcept {
    if (word.begin == word.end) return false;
    std::uint64_t v = 0;
    for (const char* p = word.begin; p < word.end; ++p) {
        if (*p < '0' || *p > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

constexpr int kMaxFields = 256;

struct Numbers {
    std::uint64_t values[kMaxFields];
    int count = 0;
};

bool parse_numbers(Line rest, Numbers* out) noexcept {
    Line word;
    out->count = 0;
    while (next_word(&rest, &word)) {
        if (out->count == kMaxFields || !parse_number(word, &out->values[out->count])) return false;
        ++out->count;
    }
    return true;
}

}  // namespace

bool parse_pcd_header(const char* text, std::size_t size, PcdLayout* layout) noexcept {
    Numbers sizes;
    Numbers counts;
    bool have_sizes = false;
    bool have_counts = false;
    std::uint64_t width = 0;
    std::uint64_t height = 1;
    bool have_points = false;
    PcdLayout result;

    const char* p = text;
    const char* const end = text + size;
    while (p < end) {
        Line line;
        if (!next_line(&p, end, &line)) return false;
        Line key;
        if (!next_word(&line, &key) || *key.begin == '#') continue;
        if (word_is(key, "SIZE")) {
            if (!parse_numbers(line, &sizes)) return false;
            have_sizes = true;
        } else if (word_is(key, "COUNT")) {
            if (!parse_numbers(line, &counts)) return false;
            have_counts = true;
        } else if (word_is(key, "WIDTH") || word_is(key, "HEIGHT") || word_is(key, "POINTS")) {
            Line word;
            std::uint64_t value = 0;
            if (!next_word(&line, &word) || !parse_number(word, &value)) return false;
            if (word_is(key, "WIDTH")) width = value;
            if (word_is(key, "HEIGHT")) height = value;
            if (word_is(key, "POINTS")) {
                result.points = value;
                have_points = true;
            }
        } else if (word_is(key, "DATA")) {
            Line kind;
            if (!next_word(&line, &kind)) return false;
            if (word_is(kind, "ascii")) {
                result.data = PcdLayout::Data::ascii;
            } else if (word_is(kind, "binary")) {
                result.data = PcdLayout::Data::binary;
            } else if (word_is(kind, "binary_compressed")) {
                result.data = PcdLayout::Data::binary_compressed;
            } else {
                return false;
            }
            if (!have_sizes) return false;
            if (!have_counts) {
                counts.count = sizes.count;
                for (int i = 0; i < sizes.count; ++i) counts.values[i] = 1;
            }
            if (counts.count != sizes.count) return false;
            std::uint64_t row = 0;
            for (int i = 0; i < sizes.count; ++i) {
                std::uint64_t field = 0;
                if (!multiply(sizes.values[i], counts.values[i], &field) || !add(&row, field)) {
                    return false;
                }
            }
            result.row_bytes = row;
            if (!have_points) {
                if (!multiply(width, height, &result.points)) return false;
            }
            result.header_bytes = static_cast<std::size_t>(p - text);
            *layout = result;
            return true;
        }
    }
    return false;
}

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
            PcdLayout layout;
            if (!parse_pcd_header(head, size, &layout)) return false;
            c.points = layout.points;
            std::uint64_t data = 0;
            switch (layout.data) {
                case PcdLayout::Data::ascii:
                    c.unit = Completeness::Unit::line_ends;
                    c.at_least = layout.points;
                    c.from = layout.header_bytes;
                    *out = c;
                    return true;
                case PcdLayout::Data::binary:
                    if (!multiply(layout.points, layout.row_bytes, &data)) return false;
                    break;
                case PcdLayout::Data::binary_compressed:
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
    PcdLayout pcd;
    if (parse_pcd_header(head, size, &pcd)) return pcd.points == 0;
    PlyLayout ply;
    return parse_ply_header(head, size, &ply) && ply.vertices == 0;
}

}  // namespace kernels
