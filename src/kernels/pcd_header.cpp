/*
 * Reads a PCD header line by line into a PcdHeader, judges whether its lines agree, and then
 * checks that the data after it is as long and as well formed as the header declares.
 * parse_pcd_header() runs first. It feeds a Parser one line at a time, and the caller's header is
 * written only when the DATA line has been read and all lines fit together. pcd_data_check() then
 * picks the check that matches the data kind. That check holds a reference to the header, so the
 * header must outlive it and stay unchanged. open3d_reads_pcd() is a separate question, asked of a
 * parsed header alone: whether Open3D's reader would decode such a file rightly.
 */
#include "kernels/pcd_header.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kernels/header_words.h"

namespace kernels {
namespace {

using header::Line;

// The header's lines in the format's order.
enum Key { kVersion, kFields, kSize, kType, kCount, kWidth, kHeight, kViewpoint, kPoints, kData, kKeys };

// Indexed by Key, so both lists must keep the same order. The parser also compares Key values to
// tell whether lines come in order.
const char* const kKeyNames[kKeys] = {"VERSION", "FIELDS", "SIZE", "TYPE", "COUNT",
                                      "WIDTH", "HEIGHT", "VIEWPOINT", "POINTS", "DATA"};

// Compares whole words and upper case only, and gives -1 for a word that is no key. As COLUMNS
// maps to the same key as FIELDS, a header with both is refused for having two FIELDS lines.
int key_of(const Line& word) noexcept {
    // An old name of FIELDS.
    if (header::word_is(word, "COLUMNS")) return kFields;
    for (int k = 0; k < kKeys; ++k) {
        if (header::word_is(word, kKeyNames[k])) return k;
    }
    return -1;
}

// Not for messages alone: the version and the field names are stored in this form too, so field()
// compares against what printable() returned.
std::string word_text(const Line& word) {
    return printable(word.begin, header::length(word));
}

// The words after a line's key, counted.
std::size_t count_words(Line rest) noexcept {
    // rest is a copy, so counting leaves the caller's position in the line where it was.
    std::size_t n = 0;
    Line word;
    while (header::next_word(&rest, &word)) ++n;
    return n;
}

// A real as the C locale writes it, whatever the process's locale: strtod
// on a copy with the locale's decimal point in place of '.'.
bool parse_real(const Line& word, double* value) {
    // strtod by itself would also take leading space or hexadecimal, so the word's form is judged
    // before it is converted.
    if (!is_number(word.begin, header::length(word), Word::real)) return false;
    std::string text(word.begin, header::length(word));
    // Under a locale with a decimal comma, "0.5" becomes "0,5" here. Left as it was, strtod would
    // stop at the '.' and the end test below would refuse a good number.
    const char* point = std::localeconv()->decimal_point;
    const std::size_t at = text.find('.');
    if (at != std::string::npos && point && *point) text.replace(at, 1, point);
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // True only if strtod used up the whole word.
    return end == text.c_str() + text.size();
}

// The state of one parse. Each method that returns bool gives false only after refuse() has filled
// in *why, so callers just pass the false on.
struct Parser {
    PcdHeader h;
    // Borrowed from the caller; it must be set before the first line is parsed, since refuse()
    // writes through it.
    PcdRefusal* why;
    // These flags tell a line that was read from one that is absent, which the numbers in h cannot
    // do: a HEIGHT of 0 is a valid line.
    bool have_height = false;
    bool have_points = false;

    // Marks the refusal as final (more bytes of the file would not change it) and returns false so
    // that a caller can refuse and return in one statement.
    bool refuse(std::string reason) {
        why->incomplete = false;
        why->reason = std::move(reason);
        return false;
    }

    // A list line (SIZE, TYPE, COUNT): one word per field.
    bool list_words(int key, Line rest) {
        // Values are matched to fields by position, so the fields must be known first.
        if (h.fields.empty()) {
            return refuse(text_of("its %s line comes before its FIELDS line", kKeyNames[key]));
        }
        // Counting first means that next_word() below finds a word for each field, and no field is
        // left half described by a short line.
        const std::size_t n = count_words(rest);
        if (n != h.fields.size()) {
            return refuse(text_of("its %s line lists %zu values for %zu fields", kKeyNames[key], n,
                                  h.fields.size()));
        }
        Line word;
        for (PcdField& f : h.fields) {
            header::next_word(&rest, &word);
            std::uint64_t value = 0;
            if (key == kType) {
                // The length is tested first, so the character read is the word's only one: "F4"
                // is refused, not taken as F.
                if (header::length(word) != 1 || (*word.begin != 'F' && *word.begin != 'I' &&
                                                 *word.begin != 'U')) {
                    return refuse(text_of("field '%s' has TYPE '%s', not F, I or U", f.name.c_str(),
                                          word_text(word).c_str()));
                }
                f.type = *word.begin;
                continue;
            }
            if (!header::parse_number(word, &value)) {
                return refuse(text_of("its %s of field '%s' is '%s', not a whole number",
                                      kKeyNames[key], f.name.c_str(), word_text(word).c_str()));
            }
            // TYPE has left the loop body above, so the key is SIZE or COUNT from here on.
            if (key == kSize) {
                if (value != 1 && value != 2 && value != 4 && value != 8) {
                    return refuse(text_of("field '%s' has SIZE %llu, not 1, 2, 4 or 8",
                                          f.name.c_str(), static_cast<unsigned long long>(value)));
                }
                f.size = static_cast<std::uint32_t>(value);
            } else {
                // With COUNT 0 refused, each field owns at least one value of a row. The COUNT
                // line itself may be missing; the fields then keep the count that PcdField starts
                // with.
                if (value == 0) return refuse(text_of("field '%s' has COUNT 0", f.name.c_str()));
                f.count = value;
            }
        }
        return true;
    }

    // Exactly one word of digits: a sign, a second word, an empty line or a number beyond 64 bits
    // is refused.
    bool one_number(int key, Line rest, std::uint64_t* value) {
        Line word;
        if (count_words(rest) != 1 || !header::next_word(&rest, &word) ||
            !header::parse_number(word, value)) {
            return refuse(text_of("its %s line holds no single whole number", kKeyNames[key]));
        }
        return true;
    }

    // Takes one line whose key has been recognised; rest starts just behind the key. What depends
    // on several lines waits for complete().
    bool line(int key, Line rest) {
        Line word;
        switch (key) {
            case kVersion:
                // A VERSION line without a word is accepted and leaves the version as it was.
                if (header::next_word(&rest, &word)) h.version = word_text(word);
                return true;
            case kFields:
                while (header::next_word(&rest, &word)) {
                    PcdField f;
                    f.name = word_text(word);
                    // field() returns the first match, so a second field of the same name could
                    // never be found. "_" may repeat because it names padding, which nobody looks
                    // up. The new field is not in the list yet, so it cannot match itself.
                    if (f.name != "_" && h.field(f.name.c_str())) {
                        return refuse(text_of("it names field '%s' twice", f.name.c_str()));
                    }
                    h.fields.push_back(std::move(f));
                }
                if (h.fields.empty()) return refuse("its FIELDS line names no field");
                return true;
            case kSize:
            case kType:
            case kCount:
                return list_words(key, rest);
            case kWidth:
                return one_number(key, rest, &h.width);
            case kHeight:
                have_height = true;
                return one_number(key, rest, &h.height);
            case kPoints:
                have_points = true;
                return one_number(key, rest, &h.points);
            case kViewpoint: {
                // Counted before any is read, so that each next_word() below yields a word.
                if (count_words(rest) != 7) return refuse("its VIEWPOINT line holds no 7 numbers");
                for (double& v : h.viewpoint) {
                    header::next_word(&rest, &word);
                    if (!parse_real(word, &v)) return refuse("its VIEWPOINT line holds no 7 numbers");
                }
                return true;
            }
            case kData: {
                // next_word() advances rest, so the message needs this copy. It still begins with
                // the space after the key, which is why the format has none between DATA and %s.
                const Line all = rest;
                if (count_words(rest) == 1 && header::next_word(&rest, &word)) {
                    if (header::word_is(word, "ascii")) {
                        h.data = PcdData::ascii;
                        return true;
                    }
                    if (header::word_is(word, "binary")) {
                        h.data = PcdData::binary;
                        return true;
                    }
                    if (header::word_is(word, "binary_compressed")) {
                        h.data = PcdData::binary_compressed;
                        return true;
                    }
                }
                // Reached with no word, with several words, and with one unknown word.
                return refuse(text_of("its DATA line is 'DATA%s', not ascii, binary or "
                                      "binary_compressed",
                                      printable(all.begin, header::length(all)).c_str()));
            }
        }
        return true;
    }

    // Once the DATA line is read: what the lines say together.
    bool complete(const bool seen[kKeys]) {
        // VERSION, COUNT and VIEWPOINT may be missing. DATA is not listed because reading it is
        // what leads here.
        for (int k : {kFields, kSize, kType, kWidth}) {
            if (!seen[k]) return refuse(text_of("it has no %s line", kKeyNames[k]));
        }
        if (!have_height && !have_points) return refuse("it has neither a HEIGHT nor a POINTS line");
        std::uint64_t grid = 0;
        // For example, WIDTH 640 and HEIGHT 480 give 307200 points. The product is checked because
        // a wrapped one could agree with a small POINTS by chance.
        if (!header::multiply(h.width, h.height, &grid)) {
            return refuse("its WIDTH x HEIGHT is more than 64 bits hold");
        }
        // Without a POINTS line the grid gives the number; with one, the two must agree.
        if (!have_points) {
            h.points = grid;
        } else if (h.points != grid) {
            return refuse(text_of("it declares POINTS %llu, but WIDTH x HEIGHT is %llu",
                                  static_cast<unsigned long long>(h.points),
                                  static_cast<unsigned long long>(grid)));
        }
        // Running sums over the fields. With x, y, z of 4 bytes and then a field of SIZE 4 and
        // COUNT 33, that field gets offset 12 and first_value 3, and the row ends at 144 bytes and
        // 36 values.
        std::uint64_t bytes = 0, values = 0;
        for (PcdField& f : h.fields) {
            // Judged here and not on the SIZE line, because TYPE comes after SIZE and the pair is
            // known only once both are read. Integers may have any of the four sizes.
            if (f.type == 'F' && f.size != 4 && f.size != 8) {
                return refuse(text_of("field '%s' is F %u: reals have 4 or 8 bytes", f.name.c_str(),
                                      f.size));
            }
            f.offset = bytes;
            f.first_value = values;
            std::uint64_t field_bytes = 0;
            if (!header::multiply(f.size, f.count, &field_bytes) || !header::add(&bytes, field_bytes) ||
                !header::add(&values, f.count)) {
                return refuse("its rows are more bytes than 64 bits count");
            }
        }
        h.row_bytes = bytes;
        h.row_values = values;
        return true;
    }
};

}  // namespace

// Returns the first field of that name, or null if there is none. The pointer goes into the fields
// list and is good only while that list is unchanged.
const PcdField* PcdHeader::field(const char* name) const noexcept {
    for (const PcdField& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// On false, *header is untouched and *why says whether more bytes could help. If why->incomplete
// is set, the caller may try again with a longer head; parsing then starts over from the first
// byte, as no state is kept between calls.
bool parse_pcd_header(const char* text, std::size_t size, PcdHeader* header,
                      PcdRefusal* why) noexcept {
    try {
        Parser parser;
        parser.why = why;
        bool seen[kKeys] = {};
        int last = -1;
        const char* p = text;
        const char* const end = text + size;
        Line line;
        std::size_t number = 0;
        while (p < end && header::next_line(&p, end, &line)) {
            ++number;
            // Readers that take a line as a C string end it at a NUL: a
            // field "rgb\0" would be their colour, and no field here.
            if (std::memchr(line.begin, '\0', header::length(line))) {
                return parser.refuse(text_of("its header line %zu holds a NUL byte", number));
            }
            // Measured before next_word() moves line.begin, and for comments and blank lines too,
            // because open3d_reads_pcd() judges the length of all header lines. Of equally long
            // lines the first is remembered.
            if (header::length(line) > parser.h.longest_line) {
                parser.h.longest_line = header::length(line);
                parser.h.longest_line_number = number;
            }
            Line key;
            // Skips blank lines and comments, which may stand anywhere before DATA. For other
            // lines this leaves line just behind the key, as Parser::line() expects.
            if (!header::next_word(&line, &key) || *key.begin == '#') continue;
            const int k = key_of(key);
            if (k < 0) {
                return parser.refuse(text_of("it has a line '%s', which no PCD header has",
                                             word_text(key).c_str()));
            }
            if (seen[k]) return parser.refuse(text_of("it has two %s lines", kKeyNames[k]));
            // Lines may be left out but not swapped: WIDTH after HEIGHT is refused, FIELDS
            // followed directly by SIZE is not.
            if (k < last) {
                return parser.refuse(text_of("its %s line comes after its %s line", kKeyNames[k],
                                             kKeyNames[last]));
            }
            seen[k] = true;
            last = k;
            if (!parser.line(k, line)) return false;
            // DATA ends the header. p is already past that line's '\n', so header_bytes is the
            // offset of the first data byte, and nothing behind it is looked at.
            if (k == kData) {
                if (!parser.complete(seen)) return false;
                parser.h.header_bytes = static_cast<std::size_t>(p - text);
                *header = std::move(parser.h);
                return true;
            }
        }
        // The bytes ran out before a whole DATA line was seen, and no line so far was wrong. A
        // last piece without its '\n' is not judged, since it may go on.
        why->incomplete = true;
        why->reason = text_of("its header does not end within its first %zu bytes", size);
        return false;
    } catch (const std::bad_alloc&) {
        why->incomplete = false;
        why->reason = "no memory was left to read its header";
        return false;
    }
}

// The row limit serves twice: AsciiCheck holds data rows to it, and open3d_reads_pcd() header
// lines. A reader that takes a leading zero as octal turns "010" into 8.
PcdReaderLimits open3d_pcd_limits() noexcept {
    PcdReaderLimits limits;
    limits.longest_row = 1023;
    limits.octal_integers = true;
    return limits;
}

namespace {

constexpr std::uint64_t kIntMax = INT_MAX;

// ascii: one row a point, the value counts and kinds as the fields say.
class AsciiCheck final : public TextRows {
public:
    AsciiCheck(const PcdHeader& h, const PcdReaderLimits& limits) : header_(h), limits_(limits) {
        // An empty verdict means success. Without this, a file that declares no points would wait
        // for a row and finish() would call it cut short.
        if (h.points == 0) stop("");
    }

    bool finish(std::uint64_t, std::string* reason) noexcept override {
        // Done means a verdict was reached: empty when the declared rows were all read and sound,
        // otherwise the reason for refusal. Not done means that rows are missing.
        if (done()) {
            if (verdict().empty()) return true;
            *reason = verdict();
            return false;
        }
        *reason = text_of("cut short: its header declares %llu rows of points, the file holds %llu "
                          "whole rows%s",
                          static_cast<unsigned long long>(header_.points),
                          static_cast<unsigned long long>(rows()),
                          open_row() ? " and a row without its line end" : "");
        return false;
    }

    std::uint64_t points() const noexcept override { return header_.points; }

protected:
    void word(const char* text, std::size_t size, std::uint64_t index) noexcept override {
        // Returning early also keeps field_ from running past the last field. Below, field_ only
        // moves forward, so index must rise within a row: a field with first_value 3 and COUNT 3
        // owns indexes 3 to 5.
        if (index >= header_.row_values) return;  // judged at the row's end
        while (index >= field_->first_value + field_->count) ++field_;
        const Word kind = field_->type == 'F' ? Word::real
                          : field_->type == 'I' ? Word::integer
                                                : Word::unsigned_integer;
        if (!is_number(text, size, kind)) {
            stop(text_of("malformed: value %llu of row %llu, '%s', is no %s",
                         static_cast<unsigned long long>(index + 1),
                         static_cast<unsigned long long>(rows() + 1), printable(text, size).c_str(),
                         kind == Word::real ? "number" : "whole number of its field's type"));
        } else if (limits_.octal_integers && kind != Word::real && has_leading_zero(text, size)) {
            stop(text_of("not one Open3D's reader reads right: value %llu of row %llu, '%s', "
                         "has a leading zero, which it reads as octal",
                         static_cast<unsigned long long>(index + 1),
                         static_cast<unsigned long long>(rows() + 1), printable(text, size).c_str()));
        }
    }

    void row_end(std::uint64_t words, std::uint64_t bytes) noexcept override {
        // Back to the first field for the next row's values.
        field_ = header_.fields.data();
        // The declared number of rows is tested last, so the final row must pass the count and
        // length tests before it can end the check with success. A longest_row of 0 means no
        // limit.
        if (words != header_.row_values) {
            stop(text_of("malformed: row %llu holds %llu values, its header declares %llu a row",
                         static_cast<unsigned long long>(rows()),
                         static_cast<unsigned long long>(words),
                         static_cast<unsigned long long>(header_.row_values)));
        } else if (limits_.longest_row && bytes > limits_.longest_row) {
            stop(text_of("not one Open3D's reader reads right: row %llu has %llu characters, more "
                         "than the %llu it reads as one row",
                         static_cast<unsigned long long>(rows()),
                         static_cast<unsigned long long>(bytes),
                         static_cast<unsigned long long>(limits_.longest_row)));
        } else if (rows() == header_.points) {
            stop("");
        }
    }

private:
    const PcdHeader& header_;
    PcdReaderLimits limits_;
    // The initializer reads header_, so this member must stay declared after it.
    const PcdField* field_ = header_.fields.data();
};

// binary: the size alone.
class BinaryCheck final : public DataCheck {
public:
    explicit BinaryCheck(const PcdHeader& h) : header_(h) {}
    // No byte need be fed and done() is true from the start; the verdict comes from finish(),
    // which compares sizes.
    bool wants_bytes() const noexcept override { return false; }
    void feed(const char*, std::size_t) noexcept override {}
    bool done() const noexcept override { return true; }
    std::uint64_t points() const noexcept override { return header_.points; }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
        std::uint64_t declared = 0;
        if (!header::multiply(header_.points, header_.row_bytes, &declared)) {
            *reason = "malformed: its header declares more data than 64 bits count";
            return false;
        }
        // Bytes beyond the declared data are accepted. 307200 points of 16 bytes need at least
        // 4915200 bytes.
        if (data_bytes >= declared) return true;
        *reason = text_of("cut short: its header declares %llu points of %llu bytes (%llu bytes of "
                          "data), the file holds %llu bytes of data",
                          static_cast<unsigned long long>(header_.points),
                          static_cast<unsigned long long>(header_.row_bytes),
                          static_cast<unsigned long long>(declared),
                          static_cast<unsigned long long>(data_bytes));
        return false;
    }

private:
    const PcdHeader& header_;
};

// binary_compressed: the block's two sizes, then the block.
class CompressedCheck final : public DataCheck {
public:
    explicit CompressedCheck(const PcdHeader& h) : header_(h) {}
    bool wants_bytes() const noexcept override { return !done(); }
    // Only the 8 bytes of the two sizes are needed; the block itself is judged by its length.
    bool done() const noexcept override { return have_ == 8; }
    std::uint64_t points() const noexcept override { return header_.points; }

    void feed(const char* data, std::size_t size) noexcept override {
        // The sizes may arrive split over several calls, so have_ carries the position on; further
        // bytes are ignored.
        while (size && have_ < 8) {
            prefix_[have_++] = static_cast<unsigned char>(*data++);
            --size;
        }
    }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
        // Without points no block is needed, not even its sizes, so this comes before the test for
        // a short prefix.
        if (header_.points == 0) return true;
        if (have_ < 8) {
            *reason = text_of("cut short: its header declares a compressed block, the file ends %llu "
                              "bytes into the block's 8-byte sizes",
                              static_cast<unsigned long long>(data_bytes));
            return false;
        }
        // Both are 32-bit values held in 64 bits, so the multiplication by 88 below cannot
        // overflow.
        const std::uint64_t compressed = little_endian(prefix_);
        const std::uint64_t uncompressed = little_endian(prefix_ + 4);
        std::uint64_t declared = 0;
        // The block states its size in 32 bits, so a larger product could not be matched by any
        // block.
        if (!header::multiply(header_.points, header_.row_bytes, &declared) || declared > UINT32_MAX) {
            *reason = text_of("malformed: its header declares %llu points of %llu bytes, more than a "
                              "compressed block holds",
                              static_cast<unsigned long long>(header_.points),
                              static_cast<unsigned long long>(header_.row_bytes));
            return false;
        }
        if (uncompressed != declared) {
            *reason = text_of("malformed: its compressed block declares %llu bytes uncompressed, its "
                              "header %llu points of %llu bytes (%llu bytes)",
                              static_cast<unsigned long long>(uncompressed),
                              static_cast<unsigned long long>(header_.points),
                              static_cast<unsigned long long>(header_.row_bytes),
                              static_cast<unsigned long long>(declared));
            return false;
        }
        // Each byte of an LZF block gives at most 88 bytes (a 3-byte back
        // reference, 264): a block too small for what it declares is no
        // block, and no reader need make room for it.
        if (uncompressed > 88 * compressed) {
            *reason = text_of("malformed: its compressed block of %llu bytes cannot hold the %llu "
                              "bytes it declares",
                              static_cast<unsigned long long>(compressed),
                              static_cast<unsigned long long>(uncompressed));
            return false;
        }
        // The subtraction cannot wrap, as the 8 bytes of the sizes were read by now. Bytes after
        // the block are accepted.
        if (data_bytes - 8 >= compressed) return true;
        *reason = text_of("cut short: its compressed block declares %llu bytes, the file holds %llu "
                          "bytes of it",
                          static_cast<unsigned long long>(compressed),
                          static_cast<unsigned long long>(data_bytes - 8));
        return false;
    }

private:
    // The top byte is widened before its shift: as an int, 0x80 or more would reach the sign bit
    // and spread into the upper 32 bits. The bytes 0, 1, 0, 0 give 256.
    static std::uint64_t little_endian(const unsigned char* b) noexcept {
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint64_t>(b[3]) << 24);
    }

    const PcdHeader& header_;
    unsigned char prefix_[8] = {};
    std::size_t have_ = 0;
};

}  // namespace

DataCheckPtr pcd_data_check(const PcdHeader& header,
                                          const PcdReaderLimits& limits) noexcept {
    try {
        switch (header.data) {
            case PcdData::ascii: return DataCheckPtr(new AsciiCheck(header, limits));
            case PcdData::binary: return DataCheckPtr(new BinaryCheck(header));
            case PcdData::binary_compressed:
                return DataCheckPtr(new CompressedCheck(header));
        }
    } catch (const std::bad_alloc&) {
    }
    // Null when memory ran out, or when header.data is none of the three kinds; callers must test
    // for it.
    return DataCheckPtr();
}

// Expects a header that parse_pcd_header() has accepted, since it relies on the row sums and the
// longest line. *reason is written only on false.
bool open3d_reads_pcd(const PcdHeader& header, std::string* reason) noexcept {
    const char* reason_text = nullptr;
    try {
        for (const char* name : {"x", "y", "z"}) {
            if (!header.field(name)) {
                *reason = text_of("not one Open3D's reader reads: it has no field '%s'", name);
                return false;
            }
        }
        if (header.points > kIntMax || header.row_bytes > kIntMax || header.row_values > kIntMax) {
            *reason = text_of("not one Open3D's reader reads right: it counts points, row bytes and "
                              "values up to %d, the header declares %llu points of %llu bytes",
                              INT_MAX, static_cast<unsigned long long>(header.points),
                              static_cast<unsigned long long>(header.row_bytes));
            return false;
        }
        // longest_line leaves out the '\n'. With a piece of 1023 bytes, a line of 1022 just fits
        // together with its '\n', and one of 1023 is refused.
        const std::uint64_t piece = open3d_pcd_limits().longest_row;
        // A line that fills a piece leaves its '\n' to the next one: after
        // the DATA line, that '\n' is read as the data's first byte.
        if (header.longest_line >= piece) {
            *reason = text_of("not one Open3D's reader reads right: it reads header lines, each "
                              "with its line end, in pieces of %llu bytes, line %zu has %zu before "
                              "its line end",
                              static_cast<unsigned long long>(piece), header.longest_line_number,
                              header.longest_line);
            return false;
        }
        // Only the fields the reader decodes matter; an extra field such as "intensity" may have
        // any type and size.
        for (const PcdField& f : header.fields) {
            const bool colour = f.name == "rgb" || f.name == "rgba";
            const bool decoded = colour || f.name == "x" || f.name == "y" || f.name == "z" ||
                                 f.name == "normal_x" || f.name == "normal_y" || f.name == "normal_z";
            if (!decoded) continue;
            // The colour rule holds for every data kind, the 8-byte rule only for the binary ones:
            // an x of 8 bytes passes in ascii and is refused in binary.
            if (colour && f.size != 4) {
                reason_text = "colours of 4 bytes only";
            } else if (header.data != PcdData::ascii && f.size == 8) {
                reason_text = "8-byte fields";
            }
            // Still null if this field is fine, so the first field that fails ends the loop.
            if (reason_text) {
                *reason = text_of("not one Open3D's reader reads right: it cannot decode %s (field "
                                  "'%s' is %c %u)",
                                  reason_text, f.name.c_str(), f.type, f.size);
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        *reason = "no memory was left to check its header";
        return false;
    }
    return true;
}

}  // namespace kernels
