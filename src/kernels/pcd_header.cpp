#include "kernels/pcd_header.h"

#include <cstring>

namespace kernels {
namespace {

struct Line {
    const char* begin;
    const char* end;
};

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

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
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!eol) return false;  // the header goes on past what was read
        Line line = {p, eol};
        p = eol + 1;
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
                const std::uint64_t s = sizes.values[i];
                const std::uint64_t c = counts.values[i];
                if ((c && s > UINT64_MAX / c) || row + s * c < row) return false;
                row += s * c;
            }
            result.row_bytes = row;
            if (!have_points) {
                if (height && width > UINT64_MAX / height) return false;
                result.points = width * height;
            }
            result.header_bytes = static_cast<std::size_t>(p - text);
            *layout = result;
            return true;
        }
    }
    return false;
}

}  // namespace kernels
