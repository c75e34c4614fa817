/*
 * Judges whether the bytes after a parsed PCD header hold what it declares, with one checker class
 * per data kind, picked by the factory at the end. The ascii checker works through hooks called
 * for words and row ends, and stops itself with a verdict: empty text accepts, other text is the
 * reason of refusal. The binary checker compares sizes without looking at bytes, and the
 * compressed one keeps the eight bytes that open the block. finish() comes last and turns what was
 * gathered into true, or false with *reason. Each checker refers to the caller's header, which
 * must outlive it.
 */
#include "formats/pcd_data_check.h"

#include <cstring>
#include <new>
#include <string>

#include "formats/header_words.h"

namespace formats {
namespace {

using header::Line;

// ascii: one row a point, the value counts and kinds as the fields say.
class AsciiCheck final : public TextRows {
public:
    AsciiCheck(const PcdHeader& h, const PcdReaderLimits& limits) : header_(h), limits_(limits) {
        // With no rows declared, no row end would ever bring the count to its goal, so the check
        // ends here with an empty verdict, which finish() takes as acceptance.
        if (h.points == 0) stop("");
    }

    bool finish(std::uint64_t, std::string* reason) noexcept override {
        // A stopped check already has its answer in the verdict. One still open ran out of data:
        // with 100 rows declared and 40 read, it falls through to the cut-short message.
        if (done()) {
            if (verdict().empty()) return true;
            *reason = verdict();
            return false;
        }
        *reason = text_of(
            "cut short: its header declares %llu rows of points, the file holds %llu "
            "whole rows%s",
            static_cast<unsigned long long>(header_.points),
            static_cast<unsigned long long>(rows()),
            open_row() ? " and a row without its line end" : "");
        return false;
    }

    std::uint64_t points() const noexcept override { return header_.points; }

protected:
    // index counts from 0 within the row, messages from 1. The current row is not yet in rows()
    // here, hence the + 1; in row_end() it is.
    void word(const char* text, std::size_t size, std::uint64_t index) noexcept override {
        // Returning here also keeps the walk below inside the field list. With COUNT 1 1 1 4 1 the
        // fourth field starts at value 3 and ends before 3 + 4 = 7, so indexes 3 to 6 stay on it
        // and index 7 moves to the fifth.
        if (index >= header_.row_values) return;  // judged at the row's end
        while (index >= field_->first_value + field_->count) ++field_;
        const Word kind = field_->type == 'F'   ? Word::real
                          : field_->type == 'I' ? Word::integer
                                                : Word::unsigned_integer;
        if (!is_number(text, size, kind)) {
            stop(text_of("malformed: value %llu of row %llu, '%s', is no %s",
                         static_cast<unsigned long long>(index + 1),
                         static_cast<unsigned long long>(rows() + 1), printable(text, size).c_str(),
                         kind == Word::real ? "number" : "whole number of its field's type"));
        } else if (limits_.octal_integers && kind != Word::real && has_leading_zero(text, size)) {
            stop(text_of(
                "not one Open3D's reader reads right: value %llu of row %llu, '%s', "
                "has a leading zero, which it reads as octal",
                static_cast<unsigned long long>(index + 1),
                static_cast<unsigned long long>(rows() + 1), printable(text, size).c_str()));
        }
    }

    void row_end(std::uint64_t words, std::uint64_t bytes) noexcept override {
        // word() moves field_ forward and never back, so the next row has to start again at the
        // first field.
        field_ = header_.fields.data();
        if (words != header_.row_values) {
            stop(text_of("malformed: row %llu holds %llu values, its header declares %llu a row",
                         static_cast<unsigned long long>(rows()),
                         static_cast<unsigned long long>(words),
                         static_cast<unsigned long long>(header_.row_values)));
        } else if (limits_.longest_row && bytes > limits_.longest_row) {
            stop(text_of(
                "not one Open3D's reader reads right: row %llu has %llu characters, more "
                "than the %llu it reads as one row",
                static_cast<unsigned long long>(rows()), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(limits_.longest_row)));
        } else if (rows() == header_.points) {
            // Tested after the faults, so that a bad last row is refused rather than accepted for
            // completing the count.
            stop("");
        }
    }

private:
    const PcdHeader& header_;
    PcdReaderLimits limits_;
    // Points into header_.fields, so that list must not change while the check runs. header_ has
    // to stay declared before it, as this initialiser reads it.
    const PcdField* field_ = header_.fields.data();
};

// binary: the size alone.
class BinaryCheck final : public DataCheck {
public:
    explicit BinaryCheck(const PcdHeader& h) : header_(h) {}
    bool wants_bytes() const noexcept override { return false; }
    void feed(const char*, std::size_t) noexcept override {}
    // Done from the start: finish() can be asked with nothing fed.
    bool done() const noexcept override { return true; }
    std::uint64_t points() const noexcept override { return header_.points; }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
        std::uint64_t declared = 0;
        // The parser bounds the points and the row bytes each on its own, not their product: 2^40
        // points of 2^24 bytes would wrap to 0 and pass any file.
        if (!header::multiply(header_.points, header_.row_bytes, &declared)) {
            *reason = "malformed: its header declares more data than 64 bits count";
            return false;
        }
        // Surplus bytes are accepted: 100 points of 16 bytes need 1600, so 1599 is refused while
        // 1600 and 2000 pass.
        if (data_bytes >= declared) return true;
        *reason = text_of(
            "cut short: its header declares %llu points of %llu bytes (%llu bytes of "
            "data), the file holds %llu bytes of data",
            static_cast<unsigned long long>(header_.points),
            static_cast<unsigned long long>(header_.row_bytes),
            static_cast<unsigned long long>(declared), static_cast<unsigned long long>(data_bytes));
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
    bool done() const noexcept override { return have_ == 8; }
    std::uint64_t points() const noexcept override { return header_.points; }

    // The sizes may be split over chunks, so have_ carries over between calls: chunks of 3 and 100
    // bytes give 3 bytes, then 5, and the other 95 are ignored.
    void feed(const char* data, std::size_t size) noexcept override {
        while (size && have_ < 8) {
            prefix_[have_++] = static_cast<unsigned char>(*data++);
            --size;
        }
    }

    bool finish(std::uint64_t data_bytes, std::string* reason) noexcept override {
        // Comes before the test of the sizes, so a cloud of no points passes even with no data at
        // all.
        if (header_.points == 0) return true;
        if (have_ < 8) {
            *reason = text_of(
                "cut short: its header declares a compressed block, the file ends %llu "
                "bytes into the block's 8-byte sizes",
                static_cast<unsigned long long>(data_bytes));
            return false;
        }
        const std::uint64_t compressed = little_endian(prefix_);
        const std::uint64_t uncompressed = little_endian(prefix_ + 4);
        std::uint64_t declared = 0;
        // The block states its sizes in 32 bits, so a larger product could never match; refusing
        // it here lets the message name the header as the cause.
        if (!header::multiply(header_.points, header_.row_bytes, &declared) ||
            declared > UINT32_MAX) {
            *reason = text_of(
                "malformed: its header declares %llu points of %llu bytes, more than a "
                "compressed block holds",
                static_cast<unsigned long long>(header_.points),
                static_cast<unsigned long long>(header_.row_bytes));
            return false;
        }
        if (uncompressed != declared) {
            *reason = text_of(
                "malformed: its compressed block declares %llu bytes uncompressed, its "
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
            *reason = text_of(
                "malformed: its compressed block of %llu bytes cannot hold the %llu "
                "bytes it declares",
                static_cast<unsigned long long>(compressed),
                static_cast<unsigned long long>(uncompressed));
            return false;
        }
        // The subtraction cannot wrap as long as data_bytes counts at least the bytes fed, since
        // have_ is 8 by now.
        if (data_bytes - 8 >= compressed) return true;
        *reason = text_of(
            "cut short: its compressed block declares %llu bytes, the file holds %llu "
            "bytes of it",
            static_cast<unsigned long long>(compressed),
            static_cast<unsigned long long>(data_bytes - 8));
        return false;
    }

private:
    // Lowest byte first: 16, 2, 0, 0 gives 16 + 2 x 256 = 528. The top byte is widened before its
    // shift, because 128 or more moved up 24 places does not fit a signed int.
    static std::uint64_t little_endian(const unsigned char* b) noexcept {
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint64_t>(b[3]) << 24);
    }

    const PcdHeader& header_;
    unsigned char prefix_[8] = {};
    std::size_t have_ = 0;
};

}  // namespace

// The header is kept by reference and the limits are copied, so a temporary will do for the limits
// but not for the header. The limits bear on ascii data alone.
DataCheckPtr pcd_data_check(const PcdHeader& header, const PcdReaderLimits& limits) noexcept {
    try {
        switch (header.data) {
            case PcdData::ascii: return DataCheckPtr(new AsciiCheck(header, limits));
            case PcdData::binary: return DataCheckPtr(new BinaryCheck(header));
            case PcdData::binary_compressed: return DataCheckPtr(new CompressedCheck(header));
        }
    } catch (const std::bad_alloc&) {
    }
    // A failed allocation ends up here as an empty pointer, because an exception leaving a
    // noexcept function would end the process. Callers must test the result.
    return DataCheckPtr();
}

}  // namespace formats
