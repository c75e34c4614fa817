/*
 * Turns PCD header text into a checked description of its fields, row sizes and data kind, and
 * tells whether Open3D's reader can take such a header. parse_pcd_header() walks the lines,
 * enforces their order and hands each keyed line to Parser, which fills a header of its own. The
 * DATA line sets off complete(), which compares the lines with each other and derives offsets and
 * row sizes. The result is moved to the caller after that, so refused text leaves the caller's
 * header untouched. The Open3D functions take a parsed header and rely on those derived values.
 */
#include "formats/pcd_header.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "formats/header_words.h"
#include "formats/text_rows.h"

namespace formats {
namespace {

using header::Line;

// The header's lines in the format's order.
enum Key {
    // The values matter: parse_pcd_header() compares them to find a line out of order, and they
    // index kKeyNames and seen[]. A new key must go in at its place here and in the names alike.
    kVersion,
    kFields,
    kSize,
    kType,
    kCount,
    kWidth,
    kHeight,
    kViewpoint,
    kPoints,
    kData,
    // The number of keys, used as an array size, so it stays last.
    kKeys
};

const char* const kKeyNames[kKeys] = {"VERSION", "FIELDS", "SIZE",      "TYPE",   "COUNT",
                                      "WIDTH",   "HEIGHT", "VIEWPOINT", "POINTS", "DATA"};

// Matches whole words, case included, and gives -1 for a word that is no key. As COLUMNS shares
// the key of FIELDS, a header with both is refused for two FIELDS lines.
int key_of(const Line& word) noexcept {
    // An old name of FIELDS.
    if (header::word_is(word, "COLUMNS")) return kFields;
    for (int k = 0; k < kKeys; ++k) {
        if (header::word_is(word, kKeyNames[k])) return k;
    }
    return -1;
}

std::string word_text(const Line& word) { return printable(word.begin, header::length(word)); }

// The words after a line's key, counted.
std::size_t count_words(Line rest) noexcept {
    // rest is a copy, so counting does not use up the words; callers go on to read them from their
    // own Line.
    std::size_t n = 0;
    Line word;
    while (header::next_word(&rest, &word)) ++n;
    return n;
}

// A real as the C locale writes it, whatever the process's locale: strtod
// on a copy with the locale's decimal point in place of '.'.
bool parse_real(const Line& word, double* value) {
    if (!is_number(word.begin, header::length(word), Word::real)) return false;
    std::string text(word.begin, header::length(word));
    const char* point = std::localeconv()->decimal_point;
    const std::size_t at = text.find('.');
    // Under a decimal comma 0.5 becomes 0,5. Left as it was, strtod would stop after the 0 and the
    // test of end below would refuse a good number.
    if (at != std::string::npos && point && *point) text.replace(at, 1, point);
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// The header being built, with one method per kind of line. why must be set before anything else
// is called, since refuse() writes through it. line() is called as lines arrive, complete() once
// after DATA.
struct Parser {
    PcdHeader h;
    PcdRefusal* why;
    // The values cannot show whether a line was there: height starts at 1 and points at 0, and a
    // header may state those same numbers.
    bool have_height = false;
    bool have_points = false;

    // Returns false so that callers can refuse and leave in one statement. Clearing incomplete
    // says that more bytes would not help.
    bool refuse(std::string reason) {
        why->incomplete = false;
        why->reason = std::move(reason);
        return false;
    }

    // A list line (SIZE, TYPE, COUNT): one word per field.
    bool list_words(int key, Line rest) {
        // Without this test a SIZE line with no values would match the zero fields known so far
        // and pass.
        if (h.fields.empty()) {
            return refuse(text_of("its %s line comes before its FIELDS line", kKeyNames[key]));
        }
        // The counts must agree before the loop, which does not look at next_word's result: each
        // field is then sure of a word.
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
                if (header::length(word) != 1 ||
                    (*word.begin != 'F' && *word.begin != 'I' && *word.begin != 'U')) {
                    return refuse(text_of("field '%s' has TYPE '%s', not F, I or U", f.name.c_str(),
                                          word_text(word).c_str()));
                }
                f.type = *word.begin;
                // TYPE holds letters, so the number checks below are for SIZE and COUNT.
                continue;
            }
            if (!header::parse_number(word, &value)) {
                return refuse(text_of("its %s of field '%s' is '%s', not a whole number",
                                      kKeyNames[key], f.name.c_str(), word_text(word).c_str()));
            }
            if (key == kSize) {
                if (value != 1 && value != 2 && value != 4 && value != 8) {
                    return refuse(text_of("field '%s' has SIZE %llu, not 1, 2, 4 or 8",
                                          f.name.c_str(), static_cast<unsigned long long>(value)));
                }
                // The value is 1, 2, 4 or 8 by now, so narrowing it loses nothing.
                f.size = static_cast<std::uint32_t>(value);
            } else {
                if (value == 0) return refuse(text_of("field '%s' has COUNT 0", f.name.c_str()));
                f.count = value;
            }
        }
        return true;
    }

    bool one_number(int key, Line rest, std::uint64_t* value) {
        Line word;
        // The count comes first so that WIDTH 640 480 is refused instead of being read as 640.
        if (count_words(rest) != 1 || !header::next_word(&rest, &word) ||
            !header::parse_number(word, value)) {
            return refuse(text_of("its %s line holds no single whole number", kKeyNames[key]));
        }
        return true;
    }

    bool line(int key, Line rest) {
        Line word;
        switch (key) {
            case kVersion:
                // A VERSION line with no word is accepted and leaves the version empty; words
                // after the first are ignored.
                if (header::next_word(&rest, &word)) h.version = word_text(word);
                return true;
            case kFields:
                while (header::next_word(&rest, &word)) {
                    PcdField f;
                    f.name = word_text(word);
                    // Looked up among the fields added so far, so the second of two equal names is
                    // the one refused. '_' is exempt, as padding may occur several times in a row.
                    if (f.name != "_" && h.field(f.name.c_str())) {
                        return refuse(text_of("it names field '%s' twice", f.name.c_str()));
                    }
                    h.fields.push_back(std::move(f));
                }
                if (h.fields.empty()) return refuse("its FIELDS line names no field");
                return true;
            case kSize:
            case kType:
            case kCount: return list_words(key, rest);
            case kWidth: return one_number(key, rest, &h.width);
            case kHeight: have_height = true; return one_number(key, rest, &h.height);
            case kPoints: have_points = true; return one_number(key, rest, &h.points);
            case kViewpoint: {
                if (count_words(rest) != 7) return refuse("its VIEWPOINT line holds no 7 numbers");
                // Exactly seven words were counted, so each value finds one. A refusal halfway
                // leaves some values set, but in a header that is then dropped.
                for (double& v : h.viewpoint) {
                    header::next_word(&rest, &word);
                    if (!parse_real(word, &v))
                        return refuse("its VIEWPOINT line holds no 7 numbers");
                }
                return true;
            }
            case kData: {
                // Kept whole for the message, as next_word moves rest on. It still begins with the
                // blank after the key, which is why the message puts no space before its %s.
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
                return refuse(
                    text_of("its DATA line is 'DATA%s', not ascii, binary or "
                            "binary_compressed",
                            printable(all.begin, header::length(all)).c_str()));
            }
        }
        return true;
    }

    // Once the DATA line is read: what the lines say together.
    bool complete(const bool seen[kKeys]) {
        // COUNT is not asked for, because each field starts with a count of 1.
        for (int k : {kFields, kSize, kType, kWidth}) {
            if (!seen[k]) return refuse(text_of("it has no %s line", kKeyNames[k]));
        }
        if (!have_height && !have_points)
            return refuse("it has neither a HEIGHT nor a POINTS line");
        std::uint64_t grid = 0;
        // Without a HEIGHT line the height is still 1 here: WIDTH 500 with POINTS 500 passes, with
        // POINTS 600 it is refused below.
        if (!header::multiply(h.width, h.height, &grid)) {
            return refuse("its WIDTH x HEIGHT is more than 64 bits hold");
        }
        if (!have_points) {
            h.points = grid;
        } else if (h.points != grid) {
            return refuse(text_of("it declares POINTS %llu, but WIDTH x HEIGHT is %llu",
                                  static_cast<unsigned long long>(h.points),
                                  static_cast<unsigned long long>(grid)));
        }
        std::uint64_t bytes = 0, values = 0;
        for (PcdField& f : h.fields) {
            // Has to wait until both lines are in, since SIZE is read before TYPE says which
            // fields are reals.
            if (f.type == 'F' && f.size != 4 && f.size != 8) {
                return refuse(
                    text_of("field '%s' is F %u: reals have 4 or 8 bytes", f.name.c_str(), f.size));
            }
            // Each field starts where the ones before it end. Sizes 4 4 4 1 4 with counts 1 1 1 4
            // 1 give offsets 0 4 8 12 16 and first values 0 1 2 3 7, for a row of 20 bytes and 8
            // values.
            f.offset = bytes;
            f.first_value = values;
            std::uint64_t field_bytes = 0;
            // COUNT is bounded by 64 bits alone, so one field can overflow: size 8 with count 2^61
            // makes 2^64 bytes, which would wrap to 0.
            if (!header::multiply(f.size, f.count, &field_bytes) ||
                !header::add(&bytes, field_bytes) || !header::add(&values, f.count)) {
                return refuse("its rows are more bytes than 64 bits count");
            }
        }
        h.row_bytes = bytes;
        h.row_values = values;
        return true;
    }
};

}  // namespace

// Gives the first match in header order, which matters for a repeated '_'. The pointer goes into
// fields and is lost once that vector grows or is destroyed.
const PcdField* PcdHeader::field(const char* name) const noexcept {
    for (const PcdField& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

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
        // Lines without their '\n' are not taken. Text that stops after "DATA binary" thus counts
        // as incomplete, since the rest of the word could still be "_compressed".
        while (p < end && header::next_line(&p, end, &line)) {
            ++number;
            // Readers that take a line as a C string end it at a NUL: a
            // field "rgb\0" would be their colour, and no field here.
            if (std::memchr(line.begin, '\0', header::length(line))) {
                return parser.refuse(text_of("its header line %zu holds a NUL byte", number));
            }
            // Measured before comments and blank lines are skipped, because open3d_reads_pcd()
            // needs the length of those too. Of equally long lines the first is kept.
            if (header::length(line) > parser.h.longest_line) {
                parser.h.longest_line = header::length(line);
                parser.h.longest_line_number = number;
            }
            Line key;
            // The first test ends blank lines, so that a character is there to compare with '#'. A
            // '#' later in a line does not start a comment.
            if (!header::next_word(&line, &key) || *key.begin == '#') continue;
            const int k = key_of(key);
            if (k < 0) {
                return parser.refuse(
                    text_of("it has a line '%s', which no PCD header has", word_text(key).c_str()));
            }
            // The order test below lets an equal key through, so a line repeated right after
            // itself must be caught here.
            if (seen[k]) return parser.refuse(text_of("it has two %s lines", kKeyNames[k]));
            // Keys may be skipped but not gone back to: TYPE followed by WIDTH passes, COUNT
            // followed by SIZE does not.
            if (k < last) {
                return parser.refuse(
                    text_of("its %s line comes after its %s line", kKeyNames[k], kKeyNames[last]));
            }
            seen[k] = true;
            last = k;
            if (!parser.line(k, line)) return false;
            if (k == kData) {
                if (!parser.complete(seen)) return false;
                // next_line has already moved p past the '\n', so this is the offset of the first
                // data byte.
                parser.h.header_bytes = static_cast<std::size_t>(p - text);
                *header = std::move(parser.h);
                return true;
            }
        }
        // The lines ran out before a DATA line came, as they also do for empty text. The caller
        // may try again with more of the file, from its start.
        why->incomplete = true;
        why->reason = text_of("its header does not end within its first %zu bytes", size);
        return false;
    } catch (const std::bad_alloc&) {
        why->incomplete = false;
        why->reason = "no memory was left to read its header";
        return false;
    }
}

PcdReaderLimits open3d_pcd_limits() noexcept {
    PcdReaderLimits limits;
    // Serves twice: as the limit on ascii rows, and in open3d_reads_pcd() as the size of the
    // pieces header lines are read in.
    limits.longest_row = 1023;
    limits.octal_integers = true;
    return limits;
}

namespace {

// Held in 64 bits so that it compares with the header's counts without a change of sign or width.
constexpr std::uint64_t kIntMax = INT_MAX;

}  // namespace

// For normal_x and normal_z alone it returns true with "normal_x normal_z". With all three or none
// it returns false, and *present is still written.
bool some_normals(const PcdHeader& header, std::string* present) {
    std::string names;
    int found = 0;
    for (const PcdField& f : header.fields) {
        if (f.name != "normal_x" && f.name != "normal_y" && f.name != "normal_z") continue;
        if (found++) names += ' ';
        names += f.name;
    }
    if (present) *present = names;
    return found > 0 &&
           !(header.field("normal_x") && header.field("normal_y") && header.field("normal_z"));
}

bool open3d_reads_pcd_without_normals(const PcdHeader& header, std::string* reason) noexcept {
    try {
        // Works on a copy, so the caller's names stay. An emptied name matches none that the check
        // looks for, so normals are neither required to be complete nor tested for size, while
        // their bytes still count in the row.
        PcdHeader plain = header;
        for (PcdField& f : plain.fields) {
            if (f.name == "normal_x" || f.name == "normal_y" || f.name == "normal_z")
                f.name.clear();
        }
        return open3d_reads_pcd(plain, reason);
    } catch (const std::bad_alloc&) {
        *reason = "no memory was left to check its header";
        return false;
    }
}

// Stops at the first obstacle, so *reason names one even if there are more; on true it is left as
// it was.
bool open3d_reads_pcd(const PcdHeader& header, std::string* reason) noexcept {
    const char* reason_text = nullptr;
    try {
        for (const char* name : {"x", "y", "z"}) {
            if (!header.field(name)) {
                *reason = text_of("not one Open3D's reader reads: it has no field '%s'", name);
                return false;
            }
        }
        // These are 64-bit in the header, and the parser lets them go far beyond 2147483647.
        if (header.points > kIntMax || header.row_bytes > kIntMax || header.row_values > kIntMax) {
            *reason = text_of(
                "not one Open3D's reader reads right: it counts points, row bytes and "
                "values up to %d, the header declares %llu points of %llu bytes",
                INT_MAX, static_cast<unsigned long long>(header.points),
                static_cast<unsigned long long>(header.row_bytes));
            return false;
        }
        // A header line must leave room for its '\n', so 1022 bytes pass and 1023 do not, whereas
        // the ascii check lets a row of exactly 1023 through.
        const std::uint64_t piece = open3d_pcd_limits().longest_row;
        // A line that fills a piece leaves its '\n' to the next one: after
        // the DATA line, that '\n' is read as the data's first byte.
        if (header.longest_line >= piece) {
            *reason = text_of(
                "not one Open3D's reader reads right: it reads header lines, each "
                "with its line end, in pieces of %llu bytes, line %zu has %zu before "
                "its line end",
                static_cast<unsigned long long>(piece), header.longest_line_number,
                header.longest_line);
            return false;
        }
        for (const PcdField& f : header.fields) {
            const bool colour = f.name == "rgb" || f.name == "rgba";
            const bool decoded = colour || f.name == "x" || f.name == "y" || f.name == "z" ||
                                 f.name == "normal_x" || f.name == "normal_y" ||
                                 f.name == "normal_z";
            // A field the reader does not decode may have any size: an 8-byte time stamp in binary
            // data is no obstacle, an 8-byte x is.
            if (!decoded) continue;
            // Colours are held to 4 bytes in ascii data too, while other 8-byte fields are refused
            // just in the two binary kinds.
            if (colour && f.size != 4) {
                reason_text = "colours of 4 bytes only";
            } else if (header.data != PcdData::ascii && f.size == 8) {
                reason_text = "8-byte fields";
            }
            if (reason_text) {
                *reason = text_of(
                    "not one Open3D's reader reads right: it cannot decode %s (field "
                    "'%s' is %c %u)",
                    reason_text, f.name.c_str(), f.type, f.size);
                return false;
            }
        }
        std::string normals;
        if (some_normals(header, &normals)) {
            *reason = text_of(
                "not one Open3D's reader reads: it ends the process on fields that hold some "
                "of normal_x normal_y normal_z, not all three (this header has %s)",
                normals.c_str());
            return false;
        }
    } catch (const std::bad_alloc&) {
        *reason = "no memory was left to check its header";
        return false;
    }
    return true;
}

}  // namespace formats
