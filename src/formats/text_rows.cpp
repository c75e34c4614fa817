/*
 * Scans text in chunks of any size and hands its words, row ends and blank lines to a subclass,
 * with helpers that judge a word as a number and build message strings. Between chunks, feed()
 * keeps the unfinished word and the counts of words and bytes in the current line; end_word()
 * hands on a kept word once a separator arrives. The subclass's callbacks may call stop(), after
 * which feed() takes nothing more.
 */
#include "formats/text_rows.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace formats {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_lower(const char* a, std::size_t size, const char* b) noexcept {
    std::size_t i = 0;
    for (; i < size && b[i]; ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    // Both must end together: "inf" against "infinity" leaves b[i] set, and "nano" against "nan"
    // leaves i short of size.
    return i == size && !b[i];
}

// The digits from *p on, advancing it; their number.
std::size_t digits(const char** p, const char* end) noexcept {
    const char* start = *p;
    while (*p < end && is_digit(**p)) ++*p;
    return static_cast<std::size_t>(*p - start);
}

}  // namespace

std::string text_of(const char* format, ...) noexcept {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return std::string();
    // The copy may throw for want of memory, which would end the process if it left a noexcept
    // function.
    try {
        return std::string(buffer);
    } catch (...) {
        return std::string();
    }
}

std::string printable(const char* text, std::size_t size, std::size_t limit) noexcept {
    try {
        std::string out(text, size < limit ? size : limit);
        for (char& c : out) {
            // Where char is signed, bytes from 0x80 up are negative and meet the first test; where
            // it is unsigned, they meet the second.
            if (c < 0x20 || c > 0x7e) c = '?';
        }
        return out;
    } catch (...) {
        return std::string();
    }
}

bool is_number(const char* word, std::size_t size, Word kind) noexcept {
    const char* p = word;
    const char* const end = word + size;
    if (p < end && (*p == '+' || (*p == '-' && kind != Word::unsigned_integer))) ++p;
    if (kind != Word::real) return digits(&p, end) > 0 && p == end;
    const std::size_t rest = static_cast<std::size_t>(end - p);
    if (same_lower(p, rest, "nan") || same_lower(p, rest, "inf") ||
        same_lower(p, rest, "infinity")) {
        return true;
    }
    std::size_t mantissa = digits(&p, end);
    if (p < end && *p == '.') {
        ++p;
        mantissa += digits(&p, end);
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." and "+" do not.
    if (mantissa == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (digits(&p, end) == 0) return false;
    }
    return p == end;
}

bool has_leading_zero(const char* word, std::size_t size) noexcept {
    std::size_t i = size && (word[0] == '+' || word[0] == '-') ? 1 : 0;
    // A lone zero does not count: "-0" gives 2 > 2, false, while "-07" gives 3 > 2.
    return size > i + 1 && word[i] == '0';
}

void TextRows::stop(std::string reason) noexcept {
    if (done_) return;
    done_ = true;
    verdict_ = std::move(reason);
}

void TextRows::end_word() noexcept {
    if (word_size_ == 0) return;
    // A word longer than any number is handed on cut to its first
    // characters plus one that no number has, so that it is refused.
    if (word_too_long_) word_[kLongestWord - 1] = '\x01';
    word(word_, word_size_, words_);
    ++words_;
    word_size_ = 0;
    word_too_long_ = false;
}

void TextRows::feed(const char* data, std::size_t size) noexcept {
    const char* p = data;
    const char* const end = data + size;
    while (p < end && !done_) {
        const char c = *p;
        if (c == '\n') {
            end_word();
            // The word just ended may have made the subclass stop; its row is then neither counted
            // nor reported.
            if (done_) return;
            if (words_ > 0) {
                ++rows_;
                row_end(words_, row_bytes_);
            } else {
                blank_line();
            }
            words_ = 0;
            row_bytes_ = 0;
            ++p;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            end_word();
            ++row_bytes_;
            ++p;
            continue;
        }
        // A word: handed on in place where it ends within this chunk and
        // none of it came in the last; kept for the next chunk otherwise.
        const char* q = p;
        while (q < end && *q != '\n' && *q != ' ' && *q != '\t' && *q != '\r') ++q;
        const auto n = static_cast<std::size_t>(q - p);
        row_bytes_ += n;
        if (q < end && word_size_ == 0 && n <= kLongestWord) {
            word(p, n, words_);
            ++words_;
        } else {
            // With 100 bytes kept and 50 more here, room is 28: 28 are copied, word_size_ becomes
            // 128 and the word is marked too long. A word of exactly 128 bytes is handed on uncut.
            const std::size_t room = kLongestWord - word_size_;
            std::memcpy(word_ + word_size_, p, n < room ? n : room);
            word_size_ += n < room ? n : room;
            if (n > room) word_too_long_ = true;
        }
        p = q;
    }
}

}  // namespace formats
