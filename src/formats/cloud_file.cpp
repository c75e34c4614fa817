/*
 * Works out from a point-cloud file's ending and leading bytes how much a whole file must hold,
 * which data check fits it, and, for PLY and the text formats, the decoded cloud. Header parsing
 * and row decoding are left to the per-format functions; the code here picks among them and turns
 * their results into one shape. CaptureCheck::start leaves a data check and the offset where its
 * input begins, usable only after Head::whole. CloudFileDecoder::start must return true before
 * decode, which relies on the layout, shape and data pointer it stored.
 */
#include "formats/cloud_file.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "formats/header_words.h"
#include "formats/pcd_data_check.h"
#include "formats/ply.h"
#include "formats/text_formats.h"

namespace formats {
namespace {

using header::add;
using header::Line;
using header::multiply;
using header::next_word;
using header::parse_number;

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is folded, so b must be given in lower case; a needs no terminator. Comparing lengths
// first keeps ".xyzn" from matching ".xyz".
bool same_text(const char* a, std::size_t size, const char* b) noexcept {
    if (std::strlen(b) != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// For callers that need only yes or no: a header cut off by the end of the head and a malformed
// one both give false.
bool parse_pcd(const char* text, std::size_t size, PcdHeader* header) noexcept {
    PcdRefusal why;
    return parse_pcd_header(text, size, header, &why);
}

}  // namespace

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

bool expected_content(CloudFormat format, const char* head, std::size_t size, std::uint64_t points,
                      Completeness* out) noexcept {
    // Filled in locally and copied out only on success, so *out is untouched whenever false is
    // returned.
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
                    c.at_least = layout.points;
                    // Counting starts after the header, so that the header's own line ends cannot
                    // stand in for missing rows.
                    c.from = layout.header_bytes;
                    *out = c;
                    return true;
                case PcdData::binary:
                    if (!multiply(layout.points, layout.row_bytes, &data)) return false;
                    break;
                case PcdData::binary_compressed:
                    // Two little-endian uint32 after the header: the sizes of
                    // the compressed block that follows and of its contents.
                    data = 8;
                    // When the head stops before the two sizes, only their 8 bytes are asked for.
                    // Otherwise the first size is added: bytes 10 02 00 00 (hex) give 16 + 512 =
                    // 528, so data becomes 536. The last byte is widened before its shift because,
                    // from 128 up, it would not fit an int.
                    if (size >= layout.header_bytes + 8) {
                        const auto* b =
                            reinterpret_cast<const unsigned char*>(head) + layout.header_bytes;
                        data += b[0] | (b[1] << 8) | (b[2] << 16) |
                                (static_cast<std::uint64_t>(b[3]) << 24);
                    }
                    break;
            }
            c.at_least = layout.header_bytes;
            // For a binary file with a 200-byte header and 1000 rows of 16 bytes, this gives 200 +
            // 16000 = 16200 bytes.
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
                // Records, not vertices: the lines of the file's other elements have to be there
                // too.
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
        case CloudFormat::pts:
            if (!pts_count(head, size, &c.points)) return false;
            c.unit = Completeness::Unit::line_ends;
            c.at_least = c.points;
            // One more line end for the count line: a count of 50 asks for 51. The points argument
            // plays no part in this format.
            if (!add(&c.at_least, 1)) return false;
            *out = c;
            return true;
        case CloudFormat::unknown: break;
    }
    return false;
}

// Goes by content, not by the file's ending. False also covers a head that parses as neither
// format, so it does not prove that the file has points.
bool declares_no_points(const char* head, std::size_t size) noexcept {
    PcdHeader pcd;
    if (parse_pcd(head, size, &pcd)) return pcd.points == 0;
    PlyLayout ply;
    return parse_ply_header(head, size, &ply) && ply.vertices == 0;
}

namespace {

// The 0 stands for an ending that fixes no number of values, as with ".pts".
std::uint64_t values_per_line(const char* extension, std::size_t size) noexcept {
    if (same_text(extension, size, ".xyz")) return 3;
    if (same_text(extension, size, ".xyzn") || same_text(extension, size, ".xyzrgb")) return 6;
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
                    // Tested before a reason is written: a header that runs past the head is not
                    // malformed, and the caller gets incomplete with no reason set.
                    if (why.incomplete) return Head::incomplete;
                    *reason = "malformed: its PCD header is refused: " + why.reason;
                    return Head::refused;
                }
                // Incomplete normals: the file is read without them, by the
                // native reader alone.
                native_only_ = some_normals(pcd_, nullptr);
                if (native_only_ ? !open3d_reads_pcd_without_normals(pcd_, reason)
                                 : !open3d_reads_pcd(pcd_, reason)) {
                    return Head::refused;
                }
                offset_ = pcd_.header_bytes;
                // The check refers to pcd_, which is why the header is parsed into a member and
                // not a local; this object must stay in place while the check is in use.
                data_ = pcd_data_check(pcd_, open3d_pcd_limits());
                break;
            }
            case CloudFormat::ply: {
                PlyLayout layout;
                if (!parse_ply_header(head, size, &layout)) {
                    if (layout.incomplete) return Head::incomplete;
                    *reason =
                        "malformed: its PLY header is refused (or it is binary with list "
                        "properties, whose size its header does not give)";
                    return Head::refused;
                }
                // Open3D's reader makes up a coordinate the vertex element
                // does not declare, and misreads the cloud's properties in
                // other orders or sets.
                PlyCloud cloud;
                // Called for its verdict and reason only; the cloud layout is dropped here, and
                // CloudFileDecoder::start works it out again.
                if (!ply_cloud_layout(layout, &cloud, reason)) return Head::refused;
                offset_ = layout.header_bytes;
                // The layout is moved into the check, so nothing may read it after this line.
                data_ = ply_data_check(std::move(layout));
                break;
            }
            case CloudFormat::xyz:
            case CloudFormat::pts:
                // With no header, the check gets the file from its first byte, including the count
                // line of ".pts".
                offset_ = 0;
                data_ = text_data_check(values_per_line(extension, extension_size),
                                        format == CloudFormat::pts);
                break;
            case CloudFormat::unknown: *reason = "unknown format"; return Head::refused;
        }
    } catch (const std::bad_alloc&) {
    }
    // Reached with no check when an allocation failed above; refusing here keeps data() from
    // dereferencing null after Head::whole.
    if (!data_) {
        *reason = "not checked: no memory was left";
        return Head::refused;
    }
    return Head::whole;
}

bool CloudFileDecoder::start(const char* extension, std::size_t extension_size, const char* data,
                             std::size_t size) noexcept {
    try {
        // Only the pointer is kept, so the caller's bytes must stay alive and unchanged until
        // decode has run.
        data_ = data;
        size_ = size;
        switch (format_of_extension(extension, extension_size)) {
            case CloudFormat::ply: {
                std::string reason;
                if (!parse_ply_header(data, size, &layout_) ||
                    !ply_cloud_layout(layout_, &cloud_, &reason)) {
                    return false;
                }
                ply_ = true;
                shape_.points = layout_.vertices;
                // A negative index means the property is absent; the first of the three stands for
                // the set.
                shape_.normals = cloud_.normal[0] >= 0;
                shape_.colours = cloud_.colour[0] >= 0;
                return true;
            }
            case CloudFormat::xyz:
            case CloudFormat::pts:
                counted_ = format_of_extension(extension, extension_size) == CloudFormat::pts;
                // ".xyzn" and ".xyzrgb" both have six values a line, so the width cannot tell
                // normals from colours; the last flag does.
                return text_cloud(data, size, values_per_line(extension, extension_size), counted_,
                                  same_text(extension, extension_size, ".xyzn"), &shape_);
            case CloudFormat::pcd:
            case CloudFormat::unknown: break;
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// Each array passed in needs room for 3 * points() doubles. The PLY branch skips the header that
// start measured in these same bytes, while the text branch reads from the first byte and uses
// counted_ to allow for the count line.
bool CloudFileDecoder::decode(double* points, double* normals, double* colours) const noexcept {
    if (ply_) {
        return decode_ply(layout_, cloud_, data_ + layout_.header_bytes,
                          size_ - layout_.header_bytes, points, normals, colours);
    }
    return decode_text(data_, size_, counted_, shape_, points, normals, colours);
}

}  // namespace formats
