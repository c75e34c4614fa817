#include "formats/text_formats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "formats/header_words.h"

namespace formats {
namespace {

using header::add;
using header::Line;
using header::next_word;
using header::parse_number;
using u64 = unsigned long long;

// The formats without a header: a point a line, each line ended, each with
// `values` numbers; a ".pts" file's first line its count of points.
// A ".pts" colour as the reader's %d reads it whole: an integer a C int
// holds.
bool is_colour(const char* text, std::size_t size) noexcept {
    if (!is_number(text, size, Word::integer) || size >= 32) return false;
    char buffer[32];
    std::memcpy(buffer, text, size);
    buffer[size] = '\0';
    errno = 0;
    const long long v = std::strtoll(buffer, nullptr, 10);
    return errno != ERANGE && v >= -2147483647LL - 1 && v <= 2147483647LL;
}

// Whether value `index` of a ".pts" line of `values` is a colour.
bool colour_at(std::uint64_t values, std::uint64_t index) noexcept {
    return (values == 6 && index >= 3) || (values == 7 && index >= 4);
}

class LinesCheck final : public TextRows {
public:
    LinesCheck(std::uint64_t values, bool counted) : values_(values), counted_(counted) {}

    // A ".pts" file's first two lines as they are, before the rows are
    // split: the reader takes them as they stand.
    void feed(const char* data, std::size_t size) noexcept override {
        if (counted_) {
            for (std::size_t i = 0; i < size && raw_line_ < 2 && !done(); ++i) see(data[i]);
        }
        TextRows::feed(data, size);
    }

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
            *reason = text_of(
                "cut short: its first line declares %llu points, the file holds %llu "
                "whole lines of points%s",
                static_cast<u64>(declared_), static_cast<u64>(points_),
                open_row() ? " and one without its line end" : "");
            return false;
        }
        if (open_row()) {
            *reason = text_of(
                "cut short: its last line, after %llu whole lines of points, has no "
                "line end",
                static_cast<u64>(points_));
            return false;
        }
        return true;
    }

    std::uint64_t points() const noexcept override { return counted_ ? declared_ : points_; }

protected:
    void word(const char* text, std::size_t size, std::uint64_t index) noexcept override {
        if (counted_ && !have_count_) {
            Line word = {text, text + size};
            if (index > 0 || !header::parse_number(word, &declared_)) {
                stop("malformed: its first line is no count of points");
            }
            return;
        }
        if (!is_number(text, size, Word::real)) {
            stop(text_of("malformed: line %llu of points holds '%s', which is no number",
                         static_cast<u64>(points_ + 1), printable(text, size).c_str()));
            return;
        }
        if (!counted_) return;
        const bool colour = is_colour(text, size);
        if (values_ == 0) {
            // The first line's: judged once its number of values is known.
            if (!colour && index < 64) not_colours_ |= std::uint64_t{1} << index;
        } else if (colour_at(values_, index) && !colour) {
            refuse_colour(text, size);
        }
    }

    void row_end(std::uint64_t words, std::uint64_t bytes) noexcept override {
        if (bytes > kLongestTextLine) {
            stop(
                text_of("malformed: its line %llu is %llu bytes long, more than the %llu the "
                        "reader reads as one line",
                        static_cast<u64>(rows()), static_cast<u64>(bytes),
                        static_cast<u64>(kLongestTextLine)));
            return;
        }
        if (counted_ && !have_count_) {
            have_count_ = true;
            if (declared_ == 0) stop("");
            return;
        }
        // A ".pts" file's lines hold 3, 4, 6 or 7 values, all alike.
        if (values_ == 0) {
            values_ = words;
            if (words < 3 || words > 7 || words == 5) {
                stop(
                    text_of("malformed: its first line of points holds %llu values, where the "
                            "reader reads 3, 4, 6 or 7",
                            static_cast<u64>(words)));
                return;
            }
            for (std::uint64_t k = 0; k < words; ++k) {
                if (colour_at(words, k) && (not_colours_ >> k & 1)) {
                    stop(
                        text_of("malformed: line 1 of points holds as its colour value %llu "
                                "what the reader reads as no whole number",
                                static_cast<u64>(k + 1)));
                    return;
                }
            }
        }
        if (words != values_) {
            stop(text_of("malformed: line %llu of points holds %llu values, not %llu",
                         static_cast<u64>(points_ + 1), static_cast<u64>(words),
                         static_cast<u64>(values_)));
            return;
        }
        ++points_;
        if (counted_ && points_ == declared_) stop("");
    }

    // The reader reads a point from each line after the count, and leaves
    // the point of a line without one unread.
    void blank_line() noexcept override {
        if (!counted_ || (have_count_ && points_ >= declared_)) return;
        stop(have_count_ ? text_of("malformed: a line among its %llu lines of points holds no "
                                   "point (the reader leaves a point unread for it)",
                                   static_cast<u64>(declared_))
                         : std::string("malformed: its first line is no count of points"));
    }

private:
    void refuse_colour(const char* text, std::size_t size) noexcept {
        stop(
            text_of("malformed: line %llu of points holds '%s' as a colour, which the reader "
                    "reads only as a whole number",
                    static_cast<u64>(points_ + 1), printable(text, size).c_str()));
    }

    // One byte of a ".pts" file's first two lines.
    void see(char c) noexcept {
        if (c == '\n') {
            if (!line_words_) {
                stop(raw_line_ == 0
                         ? "malformed: its first line is no count of points"
                         : "malformed: the line after its count holds no point (the reader "
                           "takes its number of values from that line)");
                return;
            }
            // A space before the line end (or before carriage returns
            // there) starts one more value for the reader.
            if (raw_line_ == 1 && last_ == ' ') {
                odd_spacing();
                return;
            }
            ++raw_line_;
            line_words_ = false;
            in_returns_ = false;
            last_ = '\n';
            return;
        }
        if (c == '\r') {
            in_returns_ = true;  // harmless at the line's end, as Open3D's writer ends lines
            return;
        }
        // A tab, or carriage returns between two values, joins them for the
        // reader; carriage returns then a space start one more value.
        if (raw_line_ == 1 && (c == '\t' || in_returns_)) {
            odd_spacing();
            return;
        }
        in_returns_ = false;
        if (c != ' ' && c != '\t') line_words_ = true;
        last_ = c;
    }

    void odd_spacing() noexcept {
        stop(
            "malformed: its first line of points holds a tab, a carriage return before its end "
            "or a space at its end, by which the reader miscounts its values (it splits that "
            "line at spaces alone)");
    }

    std::uint64_t values_;
    bool counted_;
    std::uint64_t raw_line_ = 0;
    bool line_words_ = false;
    char last_ = '\n';               // the last byte of the line that is no carriage return
    bool in_returns_ = false;        // carriage returns since it
    std::uint64_t not_colours_ = 0;  // the first line's values that are no colour
    bool have_count_ = false;
    std::uint64_t declared_ = 0;
    std::uint64_t points_ = 0;
};

}  // namespace

bool pts_count(const char* head, std::size_t size, std::uint64_t* points) noexcept {
    // An empty head may come with no memory at all: memchr must not see its
    // null pointer.
    const char* eol = size ? static_cast<const char*>(std::memchr(head, '\n', size)) : nullptr;
    Line line = {head, eol ? eol : head};
    Line word;
    return eol && next_word(&line, &word) && parse_number(word, points);
}

DataCheckPtr text_data_check(std::uint64_t values, bool counted) noexcept {
    try {
        return DataCheckPtr(new LinesCheck(values, counted));
    } catch (const std::bad_alloc&) {
    }
    return DataCheckPtr();
}

namespace {

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

// The next line that holds a word, from *p: [*begin, *end) before its '\n'.
bool next_row(const char** p, const char* stop, const char** begin, const char** end) noexcept {
    while (*p < stop) {
        const char* eol =
            static_cast<const char*>(std::memchr(*p, '\n', static_cast<std::size_t>(stop - *p)));
        if (!eol) eol = stop;
        const char* q = *p;
        while (q < eol && blank(*q)) ++q;
        *begin = *p;
        *end = eol;
        *p = eol == stop ? stop : eol + 1;
        if (q < eol) return true;
    }
    return false;
}

// The words of a row, at most `most`: their number.
std::size_t words_of(const char* p, const char* end, const char* (&words)[8],
                     std::size_t (&sizes)[8]) noexcept {
    std::size_t n = 0;
    while (p < end) {
        while (p < end && blank(*p)) ++p;
        if (p == end) break;
        const char* w = p;
        while (p < end && !blank(*p)) ++p;
        if (n < 8) {
            words[n] = w;
            sizes[n] = static_cast<std::size_t>(p - w);
        }
        ++n;
    }
    return n;
}

bool real_of(const char* text, std::size_t size, double* out) noexcept {
    char buffer[128];
    if (size == 0 || size >= sizeof buffer) return false;
    std::memcpy(buffer, text, size);
    buffer[size] = '\0';
    char* end = nullptr;
    *out = std::strtod(buffer, &end);
    return *end == '\0';
}

double colour_of(const char* text, std::size_t size) noexcept {
    char buffer[32];
    const std::size_t n = size < sizeof buffer - 1 ? size : sizeof buffer - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    const auto v = static_cast<std::uint32_t>(std::strtoll(buffer, nullptr, 10));
    return static_cast<double>(v & 255u) / 255.0;
}

}  // namespace

bool text_cloud(const char* data, std::size_t size, std::uint64_t values, bool counted,
                bool normals, TextCloud* cloud) noexcept {
    TextCloud c;
    const char* p = data;
    const char* const end = data + size;
    const char *begin = nullptr, *stop = nullptr;
    const char* words[8];
    std::size_t sizes[8];
    if (counted) {
        if (!next_row(&p, end, &begin, &stop)) return false;
        Line line = {begin, stop}, word;
        if (!header::next_word(&line, &word) || !parse_number(word, &c.points)) return false;
        if (c.points == 0) {
            *cloud = c;
            return true;
        }
        if (!next_row(&p, end, &begin, &stop)) return false;
        values = words_of(begin, stop, words, sizes);
        c.colours = values == 6 || values == 7;
        *cloud = c;
        return true;
    }
    while (next_row(&p, end, &begin, &stop)) ++c.points;
    c.normals = values == 6 && normals;
    c.colours = values == 6 && !normals;
    *cloud = c;
    return true;
}

bool decode_text(const char* data, std::size_t size, bool counted, const TextCloud& cloud,
                 double* points, double* normals, double* colours) noexcept {
    const char* p = data;
    const char* const end = data + size;
    const char *begin = nullptr, *stop = nullptr;
    const char* words[8];
    std::size_t sizes[8];
    if (counted && !next_row(&p, end, &begin, &stop)) return false;
    for (std::uint64_t i = 0; i < cloud.points; ++i) {
        if (!next_row(&p, end, &begin, &stop)) return false;
        const std::size_t n = words_of(begin, stop, words, sizes);
        if (n < 3 || n > 8) return false;
        for (int k = 0; k < 3; ++k) {
            if (!real_of(words[k], sizes[k], points + 3 * i + static_cast<std::uint64_t>(k))) {
                return false;
            }
        }
        if (counted) {
            if (cloud.colours) {
                const std::size_t first = n == 6 ? 3 : 4;
                for (std::size_t k = 0; k < 3; ++k) {
                    colours[3 * i + k] = colour_of(words[first + k], sizes[first + k]);
                }
            }
            continue;
        }
        double* rest = cloud.normals ? normals : cloud.colours ? colours : nullptr;
        if (!rest) continue;
        if (n != 6) return false;
        for (int k = 0; k < 3; ++k) {
            if (!real_of(words[3 + k], sizes[3 + k],
                         rest + 3 * i + static_cast<std::uint64_t>(k))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace formats
