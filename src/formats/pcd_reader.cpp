#include "formats/pcd_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace formats {
namespace {

bool column_ok(const PcdColumn& c, std::uint64_t row_bytes, const PcdCloudLayout& layout) noexcept {
    if (!c.present) return true;
    const bool sized = c.type == 'F' ? (c.size == 4 || c.size == 8)
                                     : (c.type == 'I' || c.type == 'U') &&
                                           (c.size == 1 || c.size == 2 || c.size == 4);
    if (!sized) return false;
    if (layout.data == PcdCloudLayout::Data::ascii) return c.value < layout.row_values;
    return c.offset <= row_bytes && c.size <= row_bytes - c.offset;
}

template <class T>
double load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

// The value of `size` bytes of `type` at p (unaligned, little-endian as
// the host), widened to float64.
double binary_value(const char* p, char type, std::uint32_t size) noexcept {
    if (type == 'F') return size == 8 ? load<double>(p) : load<float>(p);
    if (type == 'U') {
        return size == 1   ? load<std::uint8_t>(p)
               : size == 2 ? load<std::uint16_t>(p)
                           : load<std::uint32_t>(p);
    }
    return size == 1   ? load<std::int8_t>(p)
           : size == 2 ? load<std::int16_t>(p)
                       : load<std::int32_t>(p);
}

void put_colour(std::uint32_t packed, double* out) noexcept {
    out[0] = static_cast<double>(packed >> 16 & 255u) / 255.0;
    out[1] = static_cast<double>(packed >> 8 & 255u) / 255.0;
    out[2] = static_cast<double>(packed & 255u) / 255.0;
}

// Point i's fields from row bytes that lie `stride` bytes apart per field
// column: binary rows have every field of a point together (column base
// offset, stride row_bytes); the compressed layout has each field's column
// together (base points x offset, stride its size).
struct Source {
    const char* data;
    std::uint64_t points;
    std::uint64_t row_bytes;
    bool columns;

    const char* at(const PcdColumn& c, std::uint64_t i) const noexcept {
        return columns ? data + points * c.offset + i * c.size : data + i * row_bytes + c.offset;
    }
};

// Rows decoded between two pauses: binary rows take a few nanoseconds
// each, ascii rows a few hundred.
constexpr std::uint64_t kBinaryRowsPerPause = 1 << 17;
constexpr std::uint64_t kAsciiRowsPerPause = 1 << 13;
// Decompressed bytes between two pauses.
constexpr std::size_t kLzfBytesPerPause = 1 << 22;

// Whether x y z are float32 one after the other in each row: the layout a
// camera writes, decoded as a run.
bool float_rows(const PcdCloudLayout& l, const Source& s) noexcept {
    if (s.columns) return false;
    for (int j = 0; j < 3; ++j) {
        if (l.xyz[j].type != 'F' || l.xyz[j].size != 4 ||
            l.xyz[j].offset != l.xyz[0].offset + 4 * static_cast<std::uint64_t>(j)) {
            return false;
        }
    }
    return true;
}

// The points of rows first to end of float_rows: plain widening, as
// binary_value's. Returns whether none of them is infinite.
bool decode_float_points(const PcdCloudLayout& l, const Source& s, std::uint64_t first,
                         std::uint64_t end, double* points) noexcept {
    std::uint32_t infinite = 0;
    const char* at = s.data + l.xyz[0].offset;
    if (l.row_bytes == 12 && l.xyz[0].offset == 0) {
        for (std::uint64_t k = 3 * first; k < 3 * end; ++k) {
            std::uint32_t b;
            std::memcpy(&b, at + 4 * k, 4);
            float f;
            std::memcpy(&f, &b, 4);
            points[k] = static_cast<double>(f);
            infinite |= static_cast<std::uint32_t>((b & 0x7FFFFFFFu) == 0x7F800000u);
        }
        return infinite == 0;
    }
    for (std::uint64_t i = first; i < end; ++i) {
        for (int j = 0; j < 3; ++j) {
            std::uint32_t b;
            std::memcpy(&b, at + i * l.row_bytes + 4 * j, 4);
            float f;
            std::memcpy(&f, &b, 4);
            points[3 * i + j] = static_cast<double>(f);
            infinite |= static_cast<std::uint32_t>((b & 0x7FFFFFFFu) == 0x7F800000u);
        }
    }
    return infinite == 0;
}

// Row i's normal and colour, where the arrays for them are given.
inline void decode_extras(const PcdCloudLayout& l, const Source& s, std::uint64_t i,
                          double* normals, double* colours) noexcept {
    if (normals) {
        for (int j = 0; j < 3; ++j) {
            normals[3 * i + j] =
                binary_value(s.at(l.normal[j], i), l.normal[j].type, l.normal[j].size);
        }
    }
    if (colours) {
        std::uint32_t packed;
        std::memcpy(&packed, s.at(l.colour, i), 4);
        put_colour(packed, colours + 3 * i);
    }
}

// *in_float_range (where given) is set to whether every x y z decoded is
// NaN or a finite float32 value (a float32 field, none infinite): then none
// lies outside the range a conversion takes without a floating-point
// exception.
bool decode_binary(const PcdCloudLayout& l, const Source& s, double* points, double* normals,
                   double* colours, const Pause& pause = Pause(),
                   bool* in_float_range = nullptr) noexcept {
    if (float_rows(l, s)) {
        bool finite = true;
        for (std::uint64_t first = 0; first < l.points; first += kBinaryRowsPerPause) {
            if (first != 0 && !pause.go_on()) return false;
            const std::uint64_t end = std::min(l.points, first + kBinaryRowsPerPause);
            if (!decode_float_points(l, s, first, end, points)) finite = false;
            for (std::uint64_t i = first; (normals || colours) && i < end; ++i) {
                decode_extras(l, s, i, normals, colours);
            }
        }
        if (in_float_range) *in_float_range = finite;
        return true;
    }
    if (in_float_range) *in_float_range = false;
    for (std::uint64_t i = 0; i < l.points; ++i) {
        if (i != 0 && i % kBinaryRowsPerPause == 0 && !pause.go_on()) return false;
        for (int j = 0; j < 3; ++j) {
            points[3 * i + j] = binary_value(s.at(l.xyz[j], i), l.xyz[j].type, l.xyz[j].size);
        }
        decode_extras(l, s, i, normals, colours);
    }
    return true;
}

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One ascii value as text, NUL-ended in buffer; false when it is too long
// to be a number.
bool token(const char* begin, const char* end, char (&buffer)[128]) noexcept {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (n == 0 || n >= sizeof buffer) return false;
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
    return true;
}

bool ascii_value(const char* begin, const char* end, const PcdColumn& c, bool colour, double* out,
                 std::uint32_t* packed) noexcept {
    char text[128];
    if (!token(begin, end, text)) return false;
    char* stop = nullptr;
    errno = 0;
    if (c.type == 'F') {
        if (colour) {
            const float f = std::strtof(text, &stop);
            std::memcpy(packed, &f, 4);
        } else {
            *out = std::strtod(text, &stop);
        }
    } else if (c.type == 'U') {
        const unsigned long long v = std::strtoull(text, &stop, 10);
        *packed = static_cast<std::uint32_t>(v);
        *out = static_cast<double>(v);
    } else {
        const long long v = std::strtoll(text, &stop, 10);
        *packed = static_cast<std::uint32_t>(v);
        *out = static_cast<double>(v);
    }
    return *stop == '\0';
}

PcdDecode decode_ascii(const PcdCloudLayout& l, const char* data, std::size_t size, double* points,
                       double* normals, double* colours, const Pause& pause) noexcept {
    // Which of the cloud's fields each ascii value goes to, by its index.
    struct Target {
        const PcdColumn* column;
        double* out;
    };
    const char* p = data;
    const char* const end = data + size;
    for (std::uint64_t i = 0; i < l.points; ++i) {
        if (i != 0 && i % kAsciiRowsPerPause == 0 && !pause.go_on()) return PcdDecode::stopped;
        const char* line_end =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!line_end) line_end = end;
        if (p == end) return PcdDecode::short_data;
        Target targets[7] = {{&l.xyz[0], points + 3 * i},
                             {&l.xyz[1], points + 3 * i + 1},
                             {&l.xyz[2], points + 3 * i + 2},
                             {nullptr, nullptr},
                             {nullptr, nullptr},
                             {nullptr, nullptr},
                             {nullptr, nullptr}};
        if (normals) {
            for (int j = 0; j < 3; ++j) targets[3 + j] = {&l.normal[j], normals + 3 * i + j};
        }
        if (colours) targets[6] = {&l.colour, nullptr};
        std::uint64_t index = 0;
        const char* q = p;
        while (q < line_end) {
            while (q < line_end && is_space(*q)) ++q;
            if (q == line_end) break;
            const char* start = q;
            while (q < line_end && !is_space(*q)) ++q;
            for (int t = 0; t < 7; ++t) {
                if (!targets[t].column || targets[t].column->value != index) continue;
                double value = 0.0;
                std::uint32_t packed = 0;
                if (!ascii_value(start, q, *targets[t].column, t == 6, &value, &packed)) {
                    return PcdDecode::bad_data;
                }
                if (t == 6) put_colour(packed, colours + 3 * i);
                else *targets[t].out = value;
            }
            ++index;
        }
        if (index < l.row_values) return PcdDecode::bad_data;
        p = line_end == end ? end : line_end + 1;
    }
    return PcdDecode::ok;
}

}  // namespace

bool pcd_cloud_layout(const PcdHeader& h, PcdCloudLayout* out) noexcept {
    PcdCloudLayout l;
    l.data = h.data == PcdData::ascii    ? PcdCloudLayout::Data::ascii
             : h.data == PcdData::binary ? PcdCloudLayout::Data::binary
                                         : PcdCloudLayout::Data::binary_compressed;
    l.points = h.points;
    l.row_bytes = h.row_bytes;
    l.row_values = h.row_values;
    const char* const names[8] = {"x", "y", "z", "normal_x", "normal_y", "normal_z", "rgb", "rgba"};
    PcdColumn* const columns[8] = {&l.xyz[0],    &l.xyz[1],    &l.xyz[2], &l.normal[0],
                                   &l.normal[1], &l.normal[2], &l.colour, &l.colour};
    for (const PcdField& f : h.fields) {
        for (int k = 0; k < 8; ++k) {
            if (f.name != names[k]) continue;
            if (columns[k]->present || f.count != 1) return false;
            columns[k]->present = true;
            columns[k]->type = f.type;
            columns[k]->size = f.size;
            columns[k]->offset = f.offset;
            columns[k]->value = f.first_value;
        }
    }
    *out = l;
    return true;
}

bool pcd_layout_supported(const PcdCloudLayout& l) noexcept {
    for (const PcdColumn& c : l.xyz) {
        if (!c.present || !column_ok(c, l.row_bytes, l)) return false;
    }
    const bool normals = l.normal[0].present;
    for (const PcdColumn& c : l.normal) {
        if (c.present != normals || !column_ok(c, l.row_bytes, l)) return false;
    }
    if (l.colour.present && (l.colour.size != 4 || l.colour.type == 'I')) return false;
    return column_ok(l.colour, l.row_bytes, l);
}

bool lzf_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out,
                    std::size_t out_size, const Pause& pause, bool* stopped) noexcept {
    if (stopped) *stopped = false;
    std::size_t i = 0, o = 0;
    std::size_t next_pause = kLzfBytesPerPause;
    while (i < in_size) {
        if (o >= next_pause) {
            if (!pause.go_on()) {
                if (stopped) *stopped = true;
                return false;
            }
            next_pause = o + kLzfBytesPerPause;
        }
        const unsigned ctrl = in[i++];
        if (ctrl < 32) {  // a literal run of ctrl + 1 bytes
            const std::size_t n = ctrl + 1;
            if (n > in_size - i || n > out_size - o) return false;
            std::memcpy(out + o, in + i, n);
            i += n;
            o += n;
            continue;
        }
        // A back reference: length (ctrl >> 5) + 2, or more from the next
        // byte; distance from the low five bits and the byte after.
        std::size_t n = ctrl >> 5;
        if (n == 7) {
            if (i >= in_size) return false;
            n += in[i++];
        }
        n += 2;
        if (i >= in_size) return false;
        const std::size_t back = ((ctrl & 31u) << 8) + in[i++] + 1;
        if (back > o || n > out_size - o) return false;
        // Byte by byte: the source may overlap what is being written.
        for (std::size_t k = 0; k < n; ++k, ++o) out[o] = out[o - back];
    }
    return o == out_size;
}

bool decode_binary_rows(const PcdCloudLayout& layout, const char* rows, std::uint64_t first,
                        std::uint64_t count, double* points, double* normals,
                        double* colours) noexcept {
    PcdCloudLayout part = layout;
    part.points = count;
    bool in_float_range = false;
    decode_binary(part, Source{rows, count, layout.row_bytes, false}, points + 3 * first,
                  normals ? normals + 3 * first : nullptr, colours ? colours + 3 * first : nullptr,
                  Pause(), &in_float_range);
    return in_float_range;
}

PcdDecode decode_pcd(const PcdCloudLayout& l, const char* data, std::size_t size, double* points,
                     double* normals, double* colours, const Pause& pause) noexcept {
    if (l.data == PcdCloudLayout::Data::ascii) {
        return decode_ascii(l, data, size, points, normals, colours, pause);
    }
    // More rows than memory can hold are more than the data holds.
    if (l.row_bytes != 0 && l.points > static_cast<std::uint64_t>(SIZE_MAX) / l.row_bytes) {
        return PcdDecode::short_data;
    }
    const std::size_t bytes = static_cast<std::size_t>(l.points * l.row_bytes);
    if (l.data == PcdCloudLayout::Data::binary) {
        if (size < bytes) return PcdDecode::short_data;
        return decode_binary(l, Source{data, l.points, l.row_bytes, false}, points, normals,
                             colours, pause)
                   ? PcdDecode::ok
                   : PcdDecode::stopped;
    }
    // Compressed: two little-endian uint32 sizes, then the LZF block, which
    // holds every field's column one after the other.
    if (size < 8) return PcdDecode::short_data;
    std::uint32_t compressed = 0, uncompressed = 0;
    std::memcpy(&compressed, data, 4);
    std::memcpy(&uncompressed, data + 4, 4);
    if (uncompressed != bytes) return PcdDecode::bad_data;
    if (compressed > size - 8) return PcdDecode::short_data;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bytes ? bytes : 1]);
    if (!block) return PcdDecode::no_memory;
    bool stopped = false;
    if (!lzf_decompress(reinterpret_cast<const unsigned char*>(data + 8), compressed, block.get(),
                        bytes, pause, &stopped)) {
        return stopped ? PcdDecode::stopped : PcdDecode::bad_data;
    }
    return decode_binary(
               l, Source{reinterpret_cast<const char*>(block.get()), l.points, l.row_bytes, true},
               points, normals, colours, pause)
               ? PcdDecode::ok
               : PcdDecode::stopped;
}

}  // namespace formats
