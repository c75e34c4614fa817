/*
 * Turns the text header of a PLY file into a layout of elements and properties, judges whether the
 * data after it is whole, and decodes the vertex element into float64 arrays. parse_ply_header
 * comes first: its PlyLayout goes to ply_data_check, which picks a word-by-word check for ascii or
 * a size comparison for binary, and to ply_cloud_layout, which finds the property indices that
 * decode_ply needs along with the same layout. The ascii check and the ascii decoder share
 * ascii_value, so both accept the same number ranges. Lists are accepted in ascii data only, so
 * the binary paths can treat each record as having a fixed size.
 */
#include "formats/ply.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "formats/header_words.h"

namespace formats {
namespace {

using header::add;
using header::Line;
using header::multiply;
using header::next_line;
using header::next_word;
using header::parse_number;
using header::word_is;
using u64 = unsigned long long;

// A PLY scalar type: its kind ('F', 'I', 'U') and bytes, or false for an
// unknown one.
bool ply_type(const Line& type, char* kind, std::uint32_t* size) noexcept {
    // Each kind and size has two spellings, a C-like one and one with its width: uchar and uint8
    // both give 'U' and 1 byte.
    static const struct {
        const char* name;
        char kind;
        std::uint32_t size;
    } types[] = {
        {"char", 'I', 1},  {"uchar", 'U', 1},   {"int8", 'I', 1},   {"uint8", 'U', 1},
        {"short", 'I', 2}, {"ushort", 'U', 2},  {"int16", 'I', 2},  {"uint16", 'U', 2},
        {"int", 'I', 4},   {"uint", 'U', 4},    {"int32", 'I', 4},  {"uint32", 'U', 4},
        {"float", 'F', 4}, {"float32", 'F', 4}, {"double", 'F', 8}, {"float64", 'F', 8},
    };
    for (const auto& t : types) {
        if (word_is(type, t.name)) {
            *kind = t.kind;
            *size = t.size;
            return true;
        }
    }
    return false;
}

Word word_of(char kind) noexcept {
    return kind == 'F' ? Word::real : kind == 'U' ? Word::unsigned_integer : Word::integer;
}

// An ascii word as the reader reads a value of its type: a real by strtod,
// within the range of a float or a double (NaN passes); an integer by
// strtol in base 10, within its type's range (one strtol cannot hold is
// refused: the reader would take its clamped value).
bool ascii_value(const char* text, std::size_t size, char kind, std::uint32_t bytes,
                 double* value) noexcept {
    // strtod and strtol need a NUL at the end, which a word inside a larger text does not have,
    // hence the copy. A word may have at most 127 characters; an empty or longer one is refused.
    char buffer[128];
    if (size == 0 || size >= sizeof buffer) return false;
    std::memcpy(buffer, text, size);
    buffer[size] = '\0';
    char* end = nullptr;
    if (kind == 'F') {
        const double v = std::strtod(buffer, &end);
        // A float property is held to FLT_MAX although the value is parsed as a double: 1e39
        // passes for a double and fails for a float. Infinity, whether written out or the result
        // of strtod overflowing, exceeds both limits and is refused. NaN passes because both
        // comparisons with it are false.
        const double limit = bytes == 4 ? static_cast<double>(FLT_MAX) : DBL_MAX;
        if (*end || v < -limit || v > limit) return false;
        *value = v;
        return true;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good value.
    errno = 0;
    const long v = std::strtol(buffer, &end, 10);
    if (*end || errno == ERANGE) return false;
    const double d = static_cast<double>(v);
    const int bits = static_cast<int>(bytes * 8);
    // The range follows from the width: one byte gives 0 to 2^8 - 1 = 255 for 'U' and -128 to 127
    // for 'I'. Integer limits of up to 32 bits are exact in a double.
    const double high = kind == 'U' ? std::ldexp(1.0, bits) - 1 : std::ldexp(1.0, bits - 1) - 1;
    const double low = kind == 'U' ? 0.0 : -std::ldexp(1.0, bits - 1);
    if (d < low || d > high) return false;
    *value = d;
    return true;
}

// PLY ascii: each element's records in order, one record a line, each
// with its properties' values (a list: its count, then that many).
class PlyAsciiCheck final : public TextRows {
public:
    // Elements that declare no records are passed before the first word arrives, so word() finds
    // element_ at one that expects a record. With no records at all, the verdict is already given
    // here.
    explicit PlyAsciiCheck(PlyLayout layout) : layout_(std::move(layout)) { skip_empty(); }

    bool finish(std::uint64_t, std::string* reason) noexcept override {
        // An empty verdict is the good one, set by skip_empty once all declared records are read;
        // any other text is the fault found. Not being done means that the data ended too early.
        if (done()) {
            if (verdict().empty()) return true;
            *reason = verdict();
            return false;
        }
        *reason = text_of(
            "cut short: its header declares %llu vertices (%llu records in all), the "
            "file holds %llu whole records%s",
            static_cast<u64>(layout_.vertices), static_cast<u64>(layout_.records),
            static_cast<u64>(rows()), open_row() ? " and one without its line end" : "");
        return false;
    }

    std::uint64_t points() const noexcept override { return layout_.vertices; }

protected:
    // Matches the words of a record to its properties in order. A plain property takes one word; a
    // list takes its count and then that many values, with left_ telling the two apart. For the
    // list words "3 0 1 2", left_ goes from kNoList to 3, 2, 1, 0, and then property_ moves on.
    void word(const char* text, std::size_t size, std::uint64_t) noexcept override {
        const auto& properties = layout_.elements[element_].properties;
        // Surplus words are only counted here; row_end refuses the record, when its total number
        // of words is known.
        if (property_ >= properties.size()) {
            ++extra_;
            return;
        }
        const PlyProperty& p = properties[property_];
        const bool is_count = p.list && left_ == kNoList;
        double value = 0;
        // The count of a list is checked against the count type and must be an unsigned integer,
        // even where that type is a signed one; the list's values are checked against the value
        // type.
        if (!is_number(text, size, is_count ? Word::unsigned_integer : p.kind) ||
            !ascii_value(text, size, is_count ? p.count_type : p.type,
                         is_count ? p.count_size : p.size, &value)) {
            stop(
                text_of("malformed: record %llu holds '%s', which is no number of its property's "
                        "type, or out of that type's range",
                        static_cast<u64>(rows() + 1), printable(text, size).c_str()));
            return;
        }
        if (is_count) {
            Line word = {text, text + size};
            std::uint64_t n = 0;
            if (!header::parse_number(word, &n)) n = UINT64_MAX;
            left_ = n;
        } else if (p.list) {
            --left_;
        }
        // A list with a count of 0 has no values to wait for, so its count word alone completes
        // the property.
        if (!p.list || left_ == 0) {
            ++property_;
            left_ = kNoList;
        }
    }

    void row_end(std::uint64_t words, std::uint64_t) noexcept override {
        const PlyElement& e = layout_.elements[element_];
        // A record that ends inside a list fails here too, since property_ still points at that
        // list and is short of the end.
        if (extra_ || property_ != e.properties.size()) {
            // The number given here counts within the element, from 1, while the message in word()
            // builds its number from rows().
            stop(
                text_of("malformed: record %llu of element '%s' holds %llu values, not the "
                        "properties its header declares",
                        static_cast<u64>(record_ + 1), e.name.c_str(), static_cast<u64>(words)));
            return;
        }
        // left_ needs no reset: a record gets here only with all its properties complete, and
        // completing one puts left_ back to kNoList.
        property_ = 0;
        extra_ = 0;
        ++record_;
        skip_empty();
    }

private:
    // Means that the current property has no list count yet. It has to differ from 0, which means
    // that a list is used up.
    static constexpr std::uint64_t kNoList = UINT64_MAX;

    // Past elements whose records are all read; the verdict once none is left.
    void skip_empty() noexcept {
        // A loop, as several elements in a row may declare no records. element_ and record_ change
        // together, so record_ is relative to the current element.
        while (element_ < layout_.elements.size() && record_ == layout_.elements[element_].count) {
            ++element_;
            record_ = 0;
        }
        // The empty text is what finish() takes as success.
        if (element_ == layout_.elements.size()) stop("");
    }

    PlyLayout layout_;
    std::size_t element_ = 0;
    std::uint64_t record_ = 0;
    std::size_t property_ = 0;
    std::uint64_t left_ = kNoList;
    std::uint64_t extra_ = 0;
};

// Binary data of a size the header gives: at least that many bytes.
class SizeCheck final : public DataCheck {
public:
    SizeCheck(std::uint64_t declared, std::uint64_t points)
        : declared_(declared), points_(points) {}
    // The verdict needs nothing but the number of data bytes given to finish(), so there is no
    // reason to feed the data, and the check counts as done from the start.
    bool wants_bytes() const noexcept override { return false; }
    void feed(const char*, std::size_t) noexcept override {}
    bool done() const noexcept override { return true; }
    std::uint64_t points() const noexcept override { return points_; }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
        // Bytes beyond the declared size are accepted; only a shortage is an error.
        if (data_bytes >= declared_) return true;
        *reason = text_of(
            "cut short: its header declares %llu vertices (%llu bytes of data in all), "
            "the file holds %llu bytes of data",
            static_cast<u64>(points_), static_cast<u64>(declared_), static_cast<u64>(data_bytes));
        return false;
    }

private:
    std::uint64_t declared_;
    std::uint64_t points_;
};

}  // namespace

// The result is built in a local and moved into *layout at end_header, so a refused header changes
// nothing there but the incomplete flag. The function is noexcept, and running out of memory
// counts as a refusal through the handler at its end.
bool parse_ply_header(const char* text, std::size_t size, PlyLayout* layout) noexcept try {
    PlyLayout result;
    bool first = true;
    bool have_format = false;
    bool has_lists = false;
    // An element's properties follow its own line, so its size is known only at the next element
    // line or at end_header. With 100 vertices of three floats, row reaches 12 and the next such
    // line adds 1200 to bytes. Before the first element both factors are 0 and nothing is added.
    std::uint64_t count = 0;  // of the element being read
    std::uint64_t row = 0;    // its record size so far
    std::uint64_t bytes = 0;  // of the elements before it

    const char* p = text;
    const char* const end = text + size;
    while (true) {
        Line line;
        if (!next_line(&p, end, &line)) {
            // Tells a header that ends before its end_header line from one that is wrong; the
            // other refusals leave this flag alone.
            layout->incomplete = true;
            return false;
        }
        Line key;
        const bool words = next_word(&line, &key);
        // The first line must start with the word ply; a blank line before it is refused, though
        // blank lines are skipped later on.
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
            } else if (word_is(word, "binary_big_endian")) {
                result.big_endian = true;
            } else if (!word_is(word, "binary_little_endian")) {
                return false;
            }
            have_format = true;
        } else if (word_is(key, "element")) {
            std::uint64_t total = 0;
            // Closes the element before this one, and has to run before count and row are
            // overwritten for the new one.
            if (!multiply(count, row, &total) || !add(&bytes, total)) return false;
            Line name;
            if (!next_word(&line, &name) || !next_word(&line, &word) ||
                !parse_number(word, &count) || !add(&result.records, count)) {
                return false;
            }
            if (word_is(name, "vertex")) result.vertices = count;
            row = 0;
            PlyElement element;
            element.name = printable(name.begin, header::length(name));
            element.count = count;
            result.elements.push_back(std::move(element));
        } else if (word_is(key, "property")) {
            // A property belongs to the latest element, so one that comes before any element line
            // has no owner and is refused.
            if (!next_word(&line, &word) || result.elements.empty()) return false;
            PlyProperty property;
            if (word_is(word, "list")) {
                // list COUNT_TYPE VALUE_TYPE name
                has_lists = true;
                Line count_type;
                // The count type must be an integer one. After it, word is read again and holds
                // the value type, so the check of the type below serves lists and plain properties
                // alike.
                if (!next_word(&line, &count_type) ||
                    !ply_type(count_type, &property.count_type, &property.count_size) ||
                    property.count_type == 'F' || !next_word(&line, &word)) {
                    return false;
                }
                property.list = true;
            }
            Line name, more;
            // The name must be the last word of the line; anything after it refuses the header.
            if (!ply_type(word, &property.type, &property.size) || !next_word(&line, &name) ||
                next_word(&line, &more)) {
                return false;
            }
            const std::uint64_t bytes_of_type = property.size;
            property.kind = word_of(property.type);
            property.name = printable(name.begin, header::length(name));
            result.elements.back().properties.push_back(property);
            // A list has no fixed size and adds nothing to row. The byte total is then too small,
            // but lists pass only with ascii data, whose check counts records and not bytes.
            if (!property.list && !add(&row, bytes_of_type)) return false;
        } else if (word_is(key, "end_header")) {
            std::uint64_t total = 0;
            // The last element has no element line after it, so its size is added here.
            if (!have_format || !multiply(count, row, &total) || !add(&bytes, total)) return false;
            // Refused at the end and not at the property line, because the format line may come
            // after the properties.
            if (has_lists && !result.ascii) return false;
            result.data_bytes = bytes;
            // p already stands past the end_header line, so this is also where the data starts
            // within the text.
            result.header_bytes = static_cast<std::size_t>(p - text);
            *layout = std::move(result);
            return true;
        } else {
            return false;
        }
    }
} catch (const std::bad_alloc&) {
    return false;
}

// Takes the layout by value, so the ascii check can own it for as long as it is fed. When memory
// runs out, the caller gets a default-constructed pointer and no exception.
DataCheckPtr ply_data_check(PlyLayout layout) noexcept {
    try {
        if (layout.ascii) return DataCheckPtr(new PlyAsciiCheck(std::move(layout)));
        return DataCheckPtr(new SizeCheck(layout.data_bytes, layout.vertices));
    } catch (const std::bad_alloc&) {
    }
    return DataCheckPtr();
}

namespace {

// Gives the first property of that name, or -1; later ones with the same name are not looked at.
int property_index(const PlyElement& e, const char* name) noexcept {
    for (std::size_t i = 0; i < e.properties.size(); ++i) {
        if (e.properties[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

// One of the cloud's sets of three (x y z, nx ny nz, red green blue).
bool find_three(const PlyElement& e, const char* const (&names)[3], bool required, int (&out)[3],
                std::string* reason) {
    // On success out holds three valid indices or, for an optional set that is absent, three times
    // -1. decode_ply relies on this when it tests the first index alone.
    int found = 0;
    for (int k = 0; k < 3; ++k) {
        out[k] = property_index(e, names[k]);
        if (out[k] < 0) continue;
        ++found;
        // A list has no single value per vertex, and decode_ply drops the values of lists.
        if (e.properties[static_cast<std::size_t>(out[k])].list) {
            *reason = text_of("malformed: its PLY vertex property '%s' is a list", names[k]);
            return false;
        }
    }
    if (found == 0 && !required) return true;
    if (found != 3) {
        for (int k = 0; k < 3; ++k) {
            if (out[k] >= 0) continue;
            *reason = required ? text_of(
                                     "malformed: its PLY vertex element has no property '%s' (it "
                                     "needs x, y and z)",
                                     names[k])
                               : text_of(
                                     "malformed: its PLY vertex element has some of %s %s %s but "
                                     "no '%s' (the reader reads all three or none)",
                                     names[0], names[1], names[2], names[k]);
            return false;
        }
    }
    // Only the third has to come last; the first two may be in either order. The order y x z
    // passes, while z x y is refused.
    if (out[2] < out[0] || out[2] < out[1]) {
        *reason = text_of(
            "malformed: its PLY vertex property '%s' comes before '%s' or '%s', which the "
            "reader then reads into the next vertex",
            names[2], names[0], names[1]);
        for (int& i : out) i = -1;
        return false;
    }
    return true;
}

// Binary values, as the host holds them once in its byte order.
template <class T>
double load(const char* p, bool swap) noexcept {
    // Goes through a byte array because p may be unaligned and the bytes may need turning round.
    // On a little-endian host, the big-endian bytes 3F 80 00 00 become 00 00 80 3F, the float 1.0.
    // A one-byte type has nothing to swap.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swap) {
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char t = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = t;
        }
    }
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return static_cast<double>(v);
}

// Expects a kind and size pair as ply_type gives them; whatever is not matched before is read as
// int32. Each of these types widens to a double without loss.
double binary_value(const char* p, char kind, std::uint32_t size, bool swap) noexcept {
    if (kind == 'F') return size == 8 ? load<double>(p, swap) : load<float>(p, swap);
    if (kind == 'U') {
        return size == 1   ? load<std::uint8_t>(p, swap)
               : size == 2 ? load<std::uint16_t>(p, swap)
                           : load<std::uint32_t>(p, swap);
    }
    return size == 1   ? load<std::int8_t>(p, swap)
           : size == 2 ? load<std::int16_t>(p, swap)
                       : load<std::int32_t>(p, swap);
}

bool host_is_big_endian() noexcept {
    const std::uint16_t one = 1;
    unsigned char first;
    // The first byte in memory of the 16-bit value 1 is 0 only where the high byte is stored
    // first.
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// The carriage return counts as blank, so lines ending in CR LF leave no stray character on their
// last word. The newline is absent because lines are split at it beforehand.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// Fills a local and copies it out at the end, so *cloud is unchanged on failure and *reason says
// why. Where several elements are called vertex, the first is taken.
bool ply_cloud_layout(const PlyLayout& layout, PlyCloud* cloud, std::string* reason) {
    PlyCloud c;
    std::size_t v = 0;
    while (v < layout.elements.size() && layout.elements[v].name != "vertex") ++v;
    if (v == layout.elements.size()) {
        *reason = "malformed: its PLY header declares no vertex element";
        return false;
    }
    c.vertex = v;
    const PlyElement& e = layout.elements[v];
    static const char* const xyz[3] = {"x", "y", "z"};
    static const char* const normal[3] = {"nx", "ny", "nz"};
    static const char* const colour[3] = {"red", "green", "blue"};
    // Coordinates are required, normals and colours optional. The checks stop at the first
    // failure, so its reason is the one reported.
    if (!find_three(e, xyz, true, c.xyz, reason) ||
        !find_three(e, normal, false, c.normal, reason) ||
        !find_three(e, colour, false, c.colour, reason)) {
        return false;
    }
    *cloud = c;
    return true;
}

// The cloud must come from ply_cloud_layout for this same layout, and each array given must hold
// three doubles per vertex. Binary data is measured before anything is written, but ascii data is
// checked as it is decoded, so a false return can leave the arrays partly filled. Elements after
// the vertex element are not read.
bool decode_ply(const PlyLayout& layout, const PlyCloud& cloud, const char* data, std::size_t size,
                double* points, double* normals, double* colours) noexcept {
    const PlyElement& e = layout.elements[cloud.vertex];
    // Each value of the cloud: the property it comes from, where it goes.
    struct Slot {
        int property;
        double* base;
        int column;
        bool colour;
    };
    // Three sets of three values at most: points, normals and colours.
    Slot slots[9];
    int slot_count = 0;
    for (int k = 0; k < 3; ++k) slots[slot_count++] = {cloud.xyz[k], points, k, false};
    // An array given for a set that the file lacks is left untouched.
    if (normals && cloud.normal[0] >= 0) {
        for (int k = 0; k < 3; ++k) slots[slot_count++] = {cloud.normal[k], normals, k, false};
    }
    if (colours && cloud.colour[0] >= 0) {
        for (int k = 0; k < 3; ++k) slots[slot_count++] = {cloud.colour[k], colours, k, true};
    }
    // Stores a value in each slot fed by this property; one that feeds none is dropped. Colours
    // are scaled by 1/255: a green of 51 for vertex 2 goes to index 3 * 2 + 1 = 7 as 0.2.
    auto put = [&](std::size_t property, std::uint64_t i, double value) {
        for (int s = 0; s < slot_count; ++s) {
            if (slots[s].property != static_cast<int>(property)) continue;
            slots[s].base[3 * i + static_cast<std::uint64_t>(slots[s].column)] =
                slots[s].colour ? value / 255.0 : value;
        }
    };
    const char* p = data;
    const char* const end = data + size;
    if (!layout.ascii) {
        const bool swap = layout.big_endian != host_is_big_endian();
        // Steps over the elements stored before the vertices. Their records have a fixed size,
        // since parse_ply_header refuses lists in binary data.
        for (std::size_t k = 0; k < cloud.vertex; ++k) {
            std::uint64_t row = 0;
            for (const PlyProperty& q : layout.elements[k].properties) row += q.size;
            const std::uint64_t bytes = row * layout.elements[k].count;
            if (bytes > static_cast<std::uint64_t>(end - p)) return false;
            p += bytes;
        }
        std::uint64_t row = 0;
        for (const PlyProperty& q : e.properties) row += q.size;
        // Dividing avoids a product that could overflow, and testing e.count first avoids dividing
        // by zero. With 100 bytes left and rows of 12, 8 vertices pass (100 / 8 = 12) and 9 fail
        // (100 / 9 = 11). The loop below then needs no bounds checks.
        if (e.count && row > static_cast<std::uint64_t>(end - p) / e.count) return false;
        for (std::uint64_t i = 0; i < e.count; ++i) {
            for (std::size_t k = 0; k < e.properties.size(); ++k) {
                const PlyProperty& q = e.properties[k];
                put(k, i, binary_value(p, q.type, q.size, swap));
                // Moves on for unused properties as well, or the later ones would be read from the
                // wrong place.
                p += q.size;
            }
        }
        return true;
    }
    // Ascii: a record a line (lines without a word hold none), its words
    // split at spaces, tabs and carriage returns, as the check took them.
    auto next_record = [&](const char** begin, const char** stop) {
        // Moves p past one line at a time until a line with a word is found. Blank lines must not
        // count as records, or all later vertices would shift.
        while (p < end) {
            const char* eol =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            // The last line may lack its newline; p then stops at end and not one past it.
            if (!eol) eol = end;
            const char* q = p;
            while (q < eol && is_blank(*q)) ++q;
            *begin = p;
            *stop = eol;
            p = eol == end ? end : eol + 1;
            if (q < eol) return true;
        }
        return false;
    };
    const char* line = nullptr;
    const char* line_end = nullptr;
    for (std::size_t k = 0; k < cloud.vertex; ++k) {
        // Records before the vertices are only counted off by line; their words are not looked at.
        for (std::uint64_t r = 0; r < layout.elements[k].count; ++r) {
            if (!next_record(&line, &line_end)) return false;
        }
    }
    for (std::uint64_t i = 0; i < e.count; ++i) {
        if (!next_record(&line, &line_end)) return false;
        const char* q = line;
        // Follows the same steps as PlyAsciiCheck::word, with in_list in place of the kNoList
        // mark.
        std::size_t property = 0;
        std::uint64_t left = 0;  // values of a list still to come
        bool in_list = false;
        while (q < line_end) {
            while (q < line_end && is_blank(*q)) ++q;
            if (q == line_end) break;
            const char* w = q;
            while (q < line_end && !is_blank(*q)) ++q;
            if (property >= e.properties.size()) return false;
            const PlyProperty& pr = e.properties[property];
            double value = 0;
            const auto n = static_cast<std::size_t>(q - w);
            if (pr.list && !in_list) {
                if (!ascii_value(w, n, pr.count_type, pr.count_size, &value)) return false;
                left = static_cast<std::uint64_t>(value);
                // An empty list is complete with its count word, so the next word belongs to the
                // next property.
                in_list = left > 0;
                if (!in_list) ++property;
                continue;
            }
            // Values of a list are parsed too, so a bad one fails the decode, but they are not
            // stored.
            if (!ascii_value(w, n, pr.type, pr.size, &value)) return false;
            if (pr.list) {
                // A list counted as 3 comes here three times, and the third value moves on to the
                // next property.
                if (--left == 0) {
                    in_list = false;
                    ++property;
                }
                continue;
            }
            put(property, i, value);
            ++property;
        }
        // Catches a line with too few words, including one that ends inside a list, where property
        // has not yet moved past it.
        if (property != e.properties.size()) return false;
    }
    return true;
}

}  // namespace formats
