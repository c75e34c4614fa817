// Lines, words and checked numbers of point-cloud headers, for the header
// parsers of formats/. Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace formats {
namespace header {

struct Line {
    const char* begin;
    const char* end;
};

// The line at *p, up to its '\n', advancing *p past that; false when no
// line end comes before end (the header goes on past what was read).
inline bool next_line(const char** p, const char* end, Line* line) noexcept {
    // An empty range may come with no memory at all: memchr must not see
    // its null pointer.
    if (*p == end) return false;
    const auto* eol =
        static_cast<const char*>(std::memchr(*p, '\n', static_cast<std::size_t>(end - *p)));
    if (!eol) return false;
    *line = {*p, eol};
    *p = eol + 1;
    return true;
}

inline bool add(std::uint64_t* sum, std::uint64_t value) noexcept {
    if (*sum > UINT64_MAX - value) return false;
    *sum += value;
    return true;
}

inline bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t* product) noexcept {
    if (a && b > UINT64_MAX / a) return false;
    *product = a * b;
    return true;
}

inline bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of line (split at spaces, tabs and carriage returns),
// advancing line.begin past it; false when none is left.
inline bool next_word(Line* line, Line* word) noexcept {
    const char* p = line->begin;
    while (p < line->end && is_space(*p)) ++p;
    const char* q = p;
    while (q < line->end && !is_space(*q)) ++q;
    line->begin = q;
    *word = {p, q};
    return p < q;
}

inline std::size_t length(const Line& word) noexcept {
    return static_cast<std::size_t>(word.end - word.begin);
}

inline bool word_is(const Line& word, const char* text) noexcept {
    const std::size_t n = std::strlen(text);
    return length(word) == n && std::memcmp(word.begin, text, n) == 0;
}

// A decimal of digits alone that fits in 64 bits.
inline bool parse_number(const Line& word, std::uint64_t* value) noexcept {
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

}  // namespace header
}  // namespace formats
