// The data of a point-cloud file checked against what its header declares,
// fed in chunks of any size, so that a file of any size is checked in one
// pass with little memory; and the scanner of text rows (whitespace-
// separated words, one row a line) that the text formats' checks share.
// Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace formats {

// One check of a data section, the bytes after the header.
class DataCheck {
public:
    virtual ~DataCheck() = default;
    // Whether the verdict needs the data's bytes; where it does not (binary
    // data of a fixed size), finish() needs only their number.
    virtual bool wants_bytes() const noexcept = 0;
    // The data's next bytes, in file order. Once the verdict is known,
    // further bytes are ignored (done() turns true).
    virtual void feed(const char* data, std::size_t size) noexcept = 0;
    virtual bool done() const noexcept = 0;
    // After the last byte (data_bytes in all): whether the data holds what
    // the header declares. False with *reason, which starts "cut short" or
    // "malformed" and says what is declared and what is held.
    virtual bool finish(std::uint64_t data_bytes, std::string* reason) noexcept = 0;
    // The number of points the file holds (as declared, or as counted for
    // the formats without a header), once finish() said it is whole.
    virtual std::uint64_t points() const noexcept = 0;
};

using DataCheckPtr = std::unique_ptr<DataCheck>;

// printf into a string, for the checks' reasons ("" when no memory is left).
std::string text_of(const char* format, ...) noexcept;

// A file's bytes as they may stand in a message: at most `limit` of them,
// each byte outside printable ASCII as '?'.
std::string printable(const char* text, std::size_t size, std::size_t limit = 60) noexcept;

// Kinds of word a row may hold.
enum class Word { real, integer, unsigned_integer };

// Whether a word is a number of that kind as the readers take it: decimal,
// an optional sign (none for unsigned), reals with an optional fraction
// and exponent, or nan / inf / infinity in any case. Hex and other forms
// that some readers take differently are not numbers here.
bool is_number(const char* word, std::size_t size, Word kind) noexcept;

// Whether an integer word has a leading zero ("0800", "-07"), which a
// reader that takes C's base prefixes reads as octal.
bool has_leading_zero(const char* word, std::size_t size) noexcept;

// Splits fed text into rows at '\n' and rows into words at spaces, tabs
// and carriage returns, and hands each to the subclass. A word split across
// two chunks arrives whole. Rows that hold no word are skipped, as every
// reader of these formats skips them.
class TextRows : public DataCheck {
public:
    bool wants_bytes() const noexcept override { return true; }
    void feed(const char* data, std::size_t size) noexcept override;
    bool done() const noexcept override { return done_; }

protected:
    // A word of the current row: the row's index-th (from 0).
    virtual void word(const char* text, std::size_t size, std::uint64_t index) noexcept = 0;
    // The end of a row that held `words` words (at least one) and `bytes`
    // bytes before its '\n'.
    virtual void row_end(std::uint64_t words, std::uint64_t bytes) noexcept = 0;
    // The end of a line that held no word (skipped as a row).
    virtual void blank_line() noexcept {}
    // Stops the scan with a verdict: `reason` empty when whole.
    void stop(std::string reason) noexcept;

    // Rows ended so far that held words; whether the last row fed has words
    // but no '\n' yet (cut short, or the writer has not ended it yet).
    std::uint64_t rows() const noexcept { return rows_; }
    bool open_row() const noexcept { return words_ > 0 || word_size_ > 0; }
    const std::string& verdict() const noexcept { return verdict_; }

private:
    void end_word() noexcept;

    static constexpr std::size_t kLongestWord = 128;  // longer is no number
    char word_[kLongestWord];
    std::size_t word_size_ = 0;
    bool word_too_long_ = false;
    std::uint64_t words_ = 0;
    std::uint64_t row_bytes_ = 0;
    std::uint64_t rows_ = 0;
    bool done_ = false;
    std::string verdict_;
};

}  // namespace formats
