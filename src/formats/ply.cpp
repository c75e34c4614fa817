#include "formats/ply.h"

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

// Bytes of one PLY scalar type, or 0 for an unknown one.
std::uint64_t ply_type_size(const Line& type) noexcept {
    static const struct {
        const char* name;
        std::uint64_t size;
    } types[] = {
        {"char", 1},  {"uchar", 1},   {"int8", 1},   {"uint8", 1},   {"short", 2}, {"ushort", 2},
        {"int16", 2}, {"uint16", 2},  {"int", 4},    {"uint", 4},    {"int32", 4}, {"uint32", 4},
        {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8},
    };
    for (const auto& t : types) {
        if (word_is(type, t.name)) return t.size;
    }
    return 0;
}

// Kinds of a PLY property's values, for an ascii record's words.
Word ply_word(const Line& type) noexcept {
    if (word_is(type, "float") || word_is(type, "float32") || word_is(type, "double") ||
        word_is(type, "float64")) {
        return Word::real;
    }
    return type.begin < type.end && *type.begin == 'u' ? Word::unsigned_integer : Word::integer;
}

// PLY ascii: each element's records in order, one record a line, each
// with its properties' values (a list: its count, then that many).
class PlyAsciiCheck final : public TextRows {
public:
    explicit PlyAsciiCheck(PlyLayout layout) : layout_(std::move(layout)) { skip_empty(); }

    bool finish(std::uint64_t, std::string* reason) noexcept override {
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
    void word(const char* text, std::size_t size, std::uint64_t) noexcept override {
        const auto& properties = layout_.elements[element_].properties;
        if (property_ >= properties.size()) {
            ++extra_;
            return;
        }
        const PlyProperty& p = properties[property_];
        const bool is_count = p.list && left_ == kNoList;
        if (!is_number(text, size, is_count ? Word::unsigned_integer : p.kind)) {
            stop(text_of("malformed: record %llu holds '%s', which is no number of its property",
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
        if (!p.list || left_ == 0) {
            ++property_;
            left_ = kNoList;
        }
    }

    void row_end(std::uint64_t words, std::uint64_t) noexcept override {
        const PlyElement& e = layout_.elements[element_];
        if (extra_ || property_ != e.properties.size()) {
            stop(
                text_of("malformed: record %llu of element '%s' holds %llu values, not the "
                        "properties its header declares",
                        static_cast<u64>(record_ + 1), e.name.c_str(), static_cast<u64>(words)));
            return;
        }
        property_ = 0;
        extra_ = 0;
        ++record_;
        skip_empty();
    }

private:
    static constexpr std::uint64_t kNoList = UINT64_MAX;

    // Past elements whose records are all read; the verdict once none is left.
    void skip_empty() noexcept {
        while (element_ < layout_.elements.size() && record_ == layout_.elements[element_].count) {
            ++element_;
            record_ = 0;
        }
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
    bool wants_bytes() const noexcept override { return false; }
    void feed(const char*, std::size_t) noexcept override {}
    bool done() const noexcept override { return true; }
    std::uint64_t points() const noexcept override { return points_; }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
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

bool parse_ply_header(const char* text, std::size_t size, PlyLayout* layout) noexcept try {
    PlyLayout result;
    bool first = true;
    bool have_format = false;
    bool has_lists = false;
    std::uint64_t count = 0;  // of the element being read
    std::uint64_t row = 0;    // its record size so far
    std::uint64_t bytes = 0;  // of the elements before it

    const char* p = text;
    const char* const end = text + size;
    while (true) {
        Line line;
        if (!next_line(&p, end, &line)) {
            layout->incomplete = true;
            return false;
        }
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
            } else if (!word_is(word, "binary_little_endian") &&
                       !word_is(word, "binary_big_endian")) {
                return false;
            }
            have_format = true;
        } else if (word_is(key, "element")) {
            std::uint64_t total = 0;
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
            if (!next_word(&line, &word) || result.elements.empty()) return false;
            PlyProperty property;
            if (word_is(word, "list")) {
                // list COUNT_TYPE VALUE_TYPE name
                has_lists = true;
                Line count_type;
                if (!next_word(&line, &count_type) || !next_word(&line, &word)) return false;
                property.list = true;
            }
            const std::uint64_t bytes_of_type = ply_type_size(word);
            Line name, more;
            if (!bytes_of_type || !next_word(&line, &name) || next_word(&line, &more)) {
                return false;
            }
            property.kind = ply_word(word);
            property.name = printable(name.begin, header::length(name));
            result.elements.back().properties.push_back(property);
            if (!property.list && !add(&row, bytes_of_type)) return false;
        } else if (word_is(key, "end_header")) {
            std::uint64_t total = 0;
            if (!have_format || !multiply(count, row, &total) || !add(&bytes, total)) return false;
            if (has_lists && !result.ascii) return false;
            result.data_bytes = bytes;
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

DataCheckPtr ply_data_check(PlyLayout layout) noexcept {
    try {
        if (layout.ascii) return DataCheckPtr(new PlyAsciiCheck(std::move(layout)));
        return DataCheckPtr(new SizeCheck(layout.data_bytes, layout.vertices));
    } catch (const std::bad_alloc&) {
    }
    return DataCheckPtr();
}

}  // namespace formats
