/*
 * Judges from a point cloud file's header, and then from its data, whether the file is whole and
 * well formed. expected_content() needs only the head of the file and gives the least number of
 * bytes or line ends a whole file must have. CaptureCheck::start() goes further: it parses the
 * head, sets offset_ to where the data begins and picks the DataCheck that suits the format. The
 * text checks take the data word by word and row by row, stop as soon as the outcome is known, and
 * turn it into a verdict in finish(). An empty verdict means success, any other text is the reason
 * for refusal.
 */
#include "kernels/cloud_file.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

// Maps ASCII letters only, so the result does not depend on the C locale.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered, so b must be given in lower case. a is measured by size and needs no
// terminating zero.
bool same_text(const char* a, std::size_t size, const char* b) noexcept {
    if (std::strlen(b) != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// For callers that need only yes or no: the reason for a refusal is dropped.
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
    // No real type has size 0, so the header parser can take 0 as the sign to refuse the file.
    return 0;
}

// Kinds of a PLY property's values, for an ascii record's words.
Word ply_word(const Line& type) noexcept {
    if (word_is(type, "float") || word_is(type, "float32") || word_is(type, "double") ||
        word_is(type, "float64")) {
        return Word::real;
    }
    // Relies on ply_type_size() having accepted the type already: of the names it knows, those
    // left here are integers, and just the unsigned ones begin with 'u'.
    return type.begin < type.end && *type.begin == 'u' ? Word::unsigned_integer : Word::integer;
}

struct PlyProperty {
    bool list = false;
    Word kind = Word::real;          // of the values (a list's count is unsigned)
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

// What the parser hands on. data_bytes is meant for binary files only, records for ascii ones,
// where each record takes one line.
struct PlyLayout {
    bool ascii = false;
    std::uint64_t vertices = 0;      // the vertex element's count
    std::uint64_t records = 0;       // the counts of all elements, added up
    std::uint64_t data_bytes = 0;    // binary: the size of all elements' records
    std::size_t header_bytes = 0;    // up to and including the end_header line's end
    std::vector<PlyElement> elements;
    bool incomplete = false;         // false returned for want of an end_header line
};

// Parses the PLY header at the start of text[0, size); false as for PCD, and
// also for a binary file with list properties (their size cannot be known
// from the header).
bool parse_ply_header(const char* text, std::size_t size, PlyLayout* layout) noexcept try {
    // Filled on the side and moved into *layout at end_header, so a refused header changes nothing
    // in *layout but the incomplete flag.
    PlyLayout result;
    bool first = true;
    bool have_format = false;
    bool has_lists = false;
    std::uint64_t count = 0;      // of the element being read
    std::uint64_t row = 0;        // its record size so far
    std::uint64_t bytes = 0;      // of the elements before it

    const char* p = text;
    const char* const end = text + size;
    while (true) {
        Line line;
        if (!next_line(&p, end, &line)) {
            // Running out of lines is kept apart from a real refusal: start() answers
            // Head::incomplete for it instead of calling the header malformed.
            layout->incomplete = true;
            return false;
        }
        Line key;
        const bool words = next_word(&line, &key);
        // The very first line must begin with the word "ply"; an empty line or a comment before it
        // is refused, though both are skipped later on.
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
                // Both byte orders are accepted alike, because a binary file is judged only by its
                // size and its values are never decoded.
                result.ascii = true;
            } else if (!word_is(word, "binary_little_endian") && !word_is(word, "binary_big_endian")) {
                return false;
            }
            have_format = true;
        } else if (word_is(key, "element")) {
            std::uint64_t total = 0;
            // An element's size is known only once its properties have been read, so each element
            // line closes the element before it. For the first one count and row are both 0 and
            // nothing is added. Example: 100 vertices of three floats and three uchars have a row
            // of 15 and add 1500 bytes.
            if (!multiply(count, row, &total) || !add(&bytes, total)) return false;
            Line name;
            if (!next_word(&line, &name) || !next_word(&line, &word) || !parse_number(word, &count) ||
                !add(&result.records, count)) {
                return false;
            }
            if (word_is(name, "vertex")) result.vertices = count;
            // The new element starts with an empty row; without this its records would be counted
            // with the previous element's properties as well.
            row = 0;
            PlyElement element;
            // The name comes from the file and ends up in an error message, hence the pass through
            // printable().
            element.name = printable(name.begin, header::length(name));
            element.count = count;
            result.elements.push_back(std::move(element));
        } else if (word_is(key, "property")) {
            // A property belongs to the latest element line, so one that comes before any element
            // is refused. This also makes the back() below valid.
            if (!next_word(&line, &word) || result.elements.empty()) return false;
            PlyProperty property;
            if (word_is(word, "list")) {
                // list COUNT_TYPE VALUE_TYPE name
                has_lists = true;
                Line count_type;
                // word is overwritten with the value type here, so the code below checks and
                // classifies the list's values just as it does a plain property.
                if (!next_word(&line, &count_type) || !next_word(&line, &word)) return false;
                property.list = true;
            }
            const std::uint64_t bytes_of_type = ply_type_size(word);
            if (!bytes_of_type) return false;
            property.kind = ply_word(word);
            result.elements.back().properties.push_back(property);
            // A list adds nothing to row, as its length differs from record to record. The sum is
            // then too small, which is why end_header refuses lists in binary files.
            if (!property.list && !add(&row, bytes_of_type)) return false;
        } else if (word_is(key, "end_header")) {
            std::uint64_t total = 0;
            // Closes the last element, which has no element line after it to do so. A header
            // without a format line is refused here too.
            if (!have_format || !multiply(count, row, &total) || !add(&bytes, total)) return false;
            if (has_lists && !result.ascii) return false;
            result.data_bytes = bytes;
            // next_line() has already moved p past the end_header line, so this is the offset of
            // the first data byte.
            result.header_bytes = static_cast<std::size_t>(p - text);
            *layout = std::move(result);
            return true;
        } else {
            return false;
        }
    }
} catch (const std::bad_alloc&) {
    // The function is noexcept, so a failed allocation in the vectors or strings has to end here
    // as a plain false.
    return false;
}

}  // namespace

// The extension is compared with its dot and in either case, so ".PLY" gives ply while "ply" gives
// unknown.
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

// Works out the least a whole file must hold, and writes *out only on success. Formats with a
// header take the number of points from it; for the .xyz family the caller's points is used, since
// nothing in such a file declares it.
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
                    // One line end for each point, counted from the end of the header so that the
                    // header's own lines do not count.
                    c.at_least = layout.points;
                    c.from = layout.header_bytes;
                    *out = c;
                    return true;
                case PcdData::binary:
                    // Example: 1000 points of 16 bytes after a 200 byte header give a minimum of
                    // 16200 bytes.
                    if (!multiply(layout.points, layout.row_bytes, &data)) return false;
                    break;
                case PcdData::binary_compressed:
                    // Two little-endian uint32 after the header: the sizes of
                    // the compressed block that follows and of its contents.
                    data = 8;
                    // Only the first of the two sizes counts towards the file: bytes 10 27 00 00
                    // (hex) are 10000, so data becomes 10008. If the head stops short of these 8
                    // bytes, the minimum covers just the header and the two sizes.
                    if (size >= layout.header_bytes + 8) {
                        const auto* b = reinterpret_cast<const unsigned char*>(head) + layout.header_bytes;
                        // The top byte is widened before the shift, because a value of 128 or more
                        // shifted by 24 would not fit an int.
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
                // All elements' records count, not just the vertices: 100 vertices and 50 faces
                // need 150 line ends after the header.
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
            // Without a line end the count may be cut off in the middle of its digits, so it is
            // not used.
            if (!eol || !next_word(&line, &word) || !parse_number(word, &c.points)) return false;
            c.unit = Completeness::Unit::line_ends;
            c.at_least = c.points;
            // The line with the count ends in a line end too: 500 points need 501.
            if (!add(&c.at_least, 1)) return false;
            *out = c;
            return true;
        }
        case CloudFormat::unknown:
            break;
    }
    return false;
}

// Goes by the content, trying PCD and then PLY. A head that neither parser accepts gives false, so
// true means that a complete header declared zero points.
bool declares_no_points(const char* head, std::size_t size) noexcept {
    PcdHeader pcd;
    if (parse_pcd(head, size, &pcd)) return pcd.points == 0;
    PlyLayout ply;
    return parse_ply_header(head, size, &ply) && ply.vertices == 0;
}

}  // namespace kernels

namespace kernels {
namespace {

using u64 = unsigned long long;

// PLY ascii: each element's records in order, one record a line, each
// with its properties' values (a list: its count, then that many).
class PlyAsciiCheck final : public TextRows {
public:
    // The members declared below already have their initial values when this body runs. If every
    // element has a count of 0, the check is done before it sees any data.
    explicit PlyAsciiCheck(PlyLayout layout) : layout_(std::move(layout)) { skip_empty(); }

    // Three outcomes: done with an empty verdict is success, done with a text is malformed data,
    // and not done means that the data ended before the last declared record.
    bool finish(std::uint64_t, std::string* reason) noexcept override {
        if (done()) {
            if (verdict().empty()) return true;
            *reason = verdict();
            return false;
        }
        *reason = text_of("cut short: its header declares %llu vertices (%llu records in all), the "
                          "file holds %llu whole records%s",
                          static_cast<u64>(layout_.vertices), static_cast<u64>(layout_.records),
                          static_cast<u64>(rows()), open_row() ? " and one without its line end" : "");
        return false;
    }

    std::uint64_t points() const noexcept override { return layout_.vertices; }

protected:
    void word(const char* text, std::size_t size, std::uint64_t) noexcept override {
        const auto& properties = layout_.elements[element_].properties;
        // Surplus words are only counted here, so that row_end() can report the record with its
        // full number of values.
        if (property_ >= properties.size()) {
            ++extra_;
            return;
        }
        const PlyProperty& p = properties[property_];
        // For a list the first word is its length and left_ then counts down the values still to
        // come. Example: "3 0 1 2" sets left_ to 3, the next three words bring it to 0, and the
        // property is finished.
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
        // A list of length 0 is finished by its count alone, so the next word already belongs to
        // the next property.
        if (!p.list || left_ == 0) {
            ++property_;
            left_ = kNoList;
        }
    }

    void row_end(std::uint64_t words, std::uint64_t) noexcept override {
        const PlyElement& e = layout_.elements[element_];
        // A list with values still to come has not advanced property_, so it fails here like a
        // missing property. When the test passes, left_ is back at kNoList and needs no reset.
        if (extra_ || property_ != e.properties.size()) {
            // record_ counts within the current element and starts at 0, hence the + 1, whereas
            // the message in word() counts records across all elements.
            stop(text_of("malformed: record %llu of element '%s' holds %llu values, not the "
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
        // A loop, since several elements in a row may be empty. With counts 2, 0 and 5, the second
        // record moves element_ from 0 straight to 2.
        while (element_ < layout_.elements.size() && record_ == layout_.elements[element_].count) {
            ++element_;
            record_ = 0;
        }
        // word() and row_end() index elements[element_] without a check of their own, so neither
        // may be called after this stop.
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
    SizeCheck(std::uint64_t declared, std::uint64_t points) : declared_(declared), points_(points) {}
    // The size alone decides: no bytes are asked for, done() is true from the start, and the
    // verdict falls in finish().
    bool wants_bytes() const noexcept override { return false; }
    void feed(const char*, std::size_t) noexcept override {}
    bool done() const noexcept override { return true; }
    std::uint64_t points() const noexcept override { return points_; }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
        // More data than declared is accepted. With 1500 bytes declared, 1499 fail while 1500 and
        // 1600 pass.
        if (data_bytes >= declared_) return true;
        *reason = text_of("cut short: its header declares %llu vertices (%llu bytes of data in all), "
                          "the file holds %llu bytes of data",
                          static_cast<u64>(points_), static_cast<u64>(declared_),
                          static_cast<u64>(data_bytes));
        return false;
    }

private:
    std::uint64_t declared_;
    std::uint64_t points_;
};

// The formats without a header: a point a line, each line ended, each with
// `values` numbers; a ".pts" file's first line its count of points.
class LinesCheck final : public TextRows {
public:
    // values is the number of values each line must have, or 0 to take it from the first line of
    // points. counted says that a line with the number of points comes first.
    LinesCheck(std::uint64_t values, bool counted) : values_(values), counted_(counted) {}

    bool finish(std::uint64_t, std::string* reason) noexcept override {
        if (done() && !verdict().empty()) {
            *reason = verdict();
            return false;
        }
        if (done()) return true;
        if (counted_ && !have_count_) {
            *reason = "cut short: it ends before the line with its count of points";
            return false;
        }
        if (counted_ && points_ < declared_) {
            *reason = text_of("cut short: its first line declares %llu points, the file holds %llu "
                              "whole lines of points%s",
                              static_cast<u64>(declared_), static_cast<u64>(points_),
                              open_row() ? " and one without its line end" : "");
            return false;
        }
        // Just the formats without a count get this far, as a counted file is either done or has
        // returned above. With no count to compare with, an unfinished last line is the one sign
        // of a cut.
        if (open_row()) {
            *reason = text_of("cut short: its last line, after %llu whole lines of points, has no "
                              "line end",
                              static_cast<u64>(points_));
            return false;
        }
        return true;
    }

    // A counted file reports what its first line declares, the others the lines of points accepted
    // so far.
    std::uint64_t points() const noexcept override { return counted_ ? declared_ : points_; }

protected:
    void word(const char* text, std::size_t size, std::uint64_t index) noexcept override {
        if (counted_ && !have_count_) {
            Line word = {text, text + size};
            // The first line must be a single number: in "4 5" the second word has index 1 and the
            // file is refused.
            if (index > 0 || !header::parse_number(word, &declared_)) {
                stop("malformed: its first line is no count of points");
            }
            return;
        }
        if (!is_number(text, size, Word::real)) {
            stop(text_of("malformed: line %llu of points holds '%s', which is no number",
                         static_cast<u64>(points_ + 1), printable(text, size).c_str()));
        }
    }

    void row_end(std::uint64_t words, std::uint64_t) noexcept override {
        if (counted_ && !have_count_) {
            have_count_ = true;
            // With no points declared the file is complete after its first line.
            if (declared_ == 0) stop("");
            return;
        }
        // A ".pts" file's lines hold 3 to 7 values, all alike.
        if (values_ == 0) values_ = words >= 3 && words <= 7 ? words : 3;
        // A first line of 4 values sets the width to 4 for the whole file. One of 2 values sets it
        // to 3 and so fails at once, reported as 2 values, not 3.
        if (words != values_) {
            stop(text_of("malformed: line %llu of points holds %llu values, not %llu",
                         static_cast<u64>(points_ + 1), static_cast<u64>(words),
                         static_cast<u64>(values_)));
            return;
        }
        ++points_;
        // Lines after the declared number of points are not looked at. Without a count there is no
        // such end, so the check goes on to the end of the data.
        if (counted_ && points_ == declared_) stop("");
    }

private:
    std::uint64_t values_;
    bool counted_;
    bool have_count_ = false;
    std::uint64_t declared_ = 0;
    std::uint64_t points_ = 0;
};

std::uint64_t values_per_line(const char* extension, std::size_t size) noexcept {
    if (same_text(extension, size, ".xyz")) return 3;
    if (same_text(extension, size, ".xyzn") || same_text(extension, size, ".xyzrgb")) return 6;
    // Reached for ".pts", whose width LinesCheck then takes from the data.
    return 0;
}

}  // namespace

CaptureCheck::Head CaptureCheck::start(const char* extension, std::size_t extension_size,
                                       const char* head, std::size_t size,
                                       std::string* reason) noexcept {
    try {
        const CloudFormat format = format_of_extension(extension, extension_size);
        switch (format) {
            case CloudFormat::pcd: {
                PcdRefusal why;
                if (!parse_pcd_header(head, size, &pcd_, &why)) {
                    // No reason is given with incomplete, since nothing wrong has been found in
                    // the header so far.
                    if (why.incomplete) return Head::incomplete;
                    *reason = "malformed: its PCD header is refused: " + why.reason;
                    return Head::refused;
                }
                // A valid header can still be refused here, and this call supplies the reason.
                if (!open3d_reads_pcd(pcd_, reason)) return Head::refused;
                offset_ = pcd_.header_bytes;
                data_ = pcd_data_check(pcd_, open3d_pcd_limits());
                break;
            }
            case CloudFormat::ply: {
                PlyLayout layout;
                if (!parse_ply_header(head, size, &layout)) {
                    if (layout.incomplete) return Head::incomplete;
                    *reason = "malformed: its PLY header is refused (or it is binary with list "
                              "properties, whose size its header does not give)";
                    return Head::refused;
                }
                // Taken from layout before the ascii branch moves it into the check.
                offset_ = layout.header_bytes;
                if (layout.ascii) {
                    data_.reset(new PlyAsciiCheck(std::move(layout)));
                } else {
                    data_.reset(new SizeCheck(layout.data_bytes, layout.vertices));
                }
                break;
            }
            case CloudFormat::xyz:
            case CloudFormat::pts:
                offset_ = 0;
                data_.reset(new LinesCheck(values_per_line(extension, extension_size),
                                           format == CloudFormat::pts));
                break;
            case CloudFormat::unknown:
                *reason = "unknown format";
                return Head::refused;
        }
    } catch (const std::bad_alloc&) {
    }
    // Both a bad_alloc caught above and a data check that came back null end up here, so running
    // out of memory is reported as a refusal and not as a whole head without a check.
    if (!data_) {
        *reason = "not checked: no memory was left";
        return Head::refused;
    }
    return Head::whole;
}

}  // namespace kernels
