#include "formats/text_formats.h"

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
class LinesCheck final : public TextRows {
public:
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
        }
    }

    void row_end(std::uint64_t words, std::uint64_t) noexcept override {
        if (counted_ && !have_count_) {
            have_count_ = true;
            if (declared_ == 0) stop("");
            return;
        }
        // A ".pts" file's lines hold 3 to 7 values, all alike.
        if (values_ == 0) values_ = words >= 3 && words <= 7 ? words : 3;
        if (words != values_) {
            stop(text_of("malformed: line %llu of points holds %llu values, not %llu",
                         static_cast<u64>(points_ + 1), static_cast<u64>(words),
                         static_cast<u64>(values_)));
            return;
        }
        ++points_;
        if (counted_ && points_ == declared_) stop("");
    }

private:
    std::uint64_t values_;
    bool counted_;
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

}  // namespace formats
