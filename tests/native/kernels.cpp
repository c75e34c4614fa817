// Drives the kernels over cases read from standard input, one per line, and
// prints one line of results per case. Doubles go both ways as C99 hex
// floats ("%a"), so that every bit survives.
//
//     pose X Y Z A B C
//         -> the 16 entries of the transform, row by row
//     points TYPE LAYOUT COUNT Z_OFFSET T0..T15 H0..H15 V0..V(3*COUNT-1)
//         TYPE is f64, f32, i8, ..., u64; each V is the element's bits in
//         hex. LAYOUT is packed (rows of three, one after the other) or
//         strided (columns 16 bytes apart, rows 56 bytes apart, negative:
//         the rows are stored last to first).
//         -> "safe" or "unsafe" where underflow counts, the same where it
//            does not, then the 3 * COUNT coordinates
//     points_on ISA TYPE LAYOUT ...
//         as points, on the instruction set ISA (avx2, sse2 or scalar), or
//         the fastest there is where this processor lacks it
//     points_streamed ISA SHIFT TYPE LAYOUT ...
//         as points_on, the results stored past the caches (where the
//         kernel can) into memory SHIFT bytes past a 64-byte boundary
//     points_in_place ISA PART TYPE LAYOUT ...
//         as points_on, converted PART points at a time with the check for
//         lost points, into the points' own memory where they are packed
//         float64 rows (else into memory of its own); the verdicts are
//         those judged before (points_safe)
//         -> as points_on, then "lost LOST FINITE FIRST" as for lost
//     isa
//         -> the fastest instruction set there is: avx2, sse2 or scalar
//     lost COUNT TYPE LAYOUT V... TYPE LAYOUT V...
//         two sets of COUNT points as for points, before and after
//         -> "LOST FINITE FIRST": points finite before and not after, points
//            finite before, the first lost one's index (0 if none)
//     pcd_write COUNT NORMALS COLOURS IN OUT
//         the PCD file of COUNT points, with normals and colours where
//         NORMALS and COLOURS are 1, from the float64 arrays one after the
//         other in file IN (points, normals, colours; rows of three), to
//         file OUT -> "written", or "no file" for no points
//     pcd_read IN OUT
//         the PCD file IN decoded: the points, then the normals and
//         colours where it has them, as float64 to file OUT
//         -> "ok POINTS NORMALS COLOURS" (0 or 1 each),
//         "unsupported", "short", "bad" or "invalid" (no header)
//     channels V...
//         -> r g b a of each V (a packed 32-bit colour)
//     pcd HEX
//         -> the header in the bytes HEX (hex pairs): "KIND POINTS
//            ROW_BYTES HEADER_BYTES | NAME TYPE SIZE COUNT OFFSET ... |
//            WIDTH HEIGHT VIEWPOINT... | VERSION", or "incomplete: REASON" or
//            "invalid: REASON"
//     pcddata LIMITS CHUNK HEX
//         -> the check of the file in HEX (header and data), the data fed
//            CHUNK bytes at a time (0: not fed, only its size given);
//            LIMITS "open3d" or "none": "whole POINTS", "refused: REASON",
//            or the header's refusal as for pcd; then, for open3d, "; " and
//            "open3d reads it" or Open3D's refusal
//     capture EXTENSION CHUNK HEX
//         -> the check of a capture of that name ending before it is read,
//            its data fed CHUNK bytes at a time: "whole POINTS",
//            "incomplete" or "refused: REASON"
//     whole EXTENSION POINTS HEX
//         -> what a whole file with that name ending and head holds:
//            "bytes|line_ends AT_LEAST FROM POINTS", or "invalid"
//     empty HEX
//         -> "no points" when the head declares none, else "points"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/cloud_file.h"
#include "formats/pcd_data_check.h"
#include "formats/pcd_header.h"
#include "formats/pcd_reader.h"
#include "formats/pcd_writer.h"
#include "kernels/channels.h"
#include "kernels/points.h"
#include "kernels/pose.h"
#include "kernels/scalar.h"

namespace {

void print_double(double v, bool first) { std::printf(first ? "%a" : " %a", v); }

double read_double(std::istream& in) {
    std::string word;
    in >> word;
    return std::strtod(word.c_str(), nullptr);
}

bool scalar_named(const std::string& name, kernels::Scalar* type, std::size_t* size) {
    if (name.size() < 2) return false;
    *size = static_cast<std::size_t>(std::stoi(name.substr(1))) / 8;
    return kernels::scalar_of(name[0], *size, type);
}

void pose(std::istream& in) {
    double p[6];
    for (double& v : p) v = read_double(in);
    double T[16];
    kernels::pose_transform(p, T);
    for (int i = 0; i < 16; ++i) print_double(T[i], i == 0);
}

// COUNT points of the named type and layout, read as element bits in hex,
// into memory of their own (see the header comment). The view's type is
// set only when the name is one; false otherwise.
bool read_points(std::istream& in, const std::string& type_name, const std::string& layout,
                 std::size_t count, std::vector<std::uint64_t>* memory, kernels::PointsView* view) {
    std::size_t size = 0;
    if (!scalar_named(type_name, &view->type, &size)) return false;
    const bool packed = layout == "packed";
    const std::ptrdiff_t col = packed ? static_cast<std::ptrdiff_t>(size) : 16;
    const std::ptrdiff_t row = packed ? 3 * col : 56;
    // 64-byte alignment, as numpy's larger allocations; strided rows go
    // last to first, so row i sits at (count - 1 - i) * 56.
    memory->assign((count * static_cast<std::size_t>(row) + 64) / 8 + 8, 0);
    char* base = reinterpret_cast<char*>(memory->data());
    for (std::size_t i = 0; i < count; ++i) {
        for (int j = 0; j < 3; ++j) {
            std::uint64_t bits = 0;
            in >> std::hex >> bits >> std::dec;
            const std::size_t r = packed ? i : count - 1 - i;
            std::memcpy(base + r * static_cast<std::size_t>(row) + j * col, &bits, size);
        }
    }
    view->data = packed ? base : base + (count ? (count - 1) * static_cast<std::size_t>(row) : 0);
    view->count = count;
    view->row_stride = packed ? row : -row;
    view->col_stride = col;
    return true;
}

const char* isa_name(kernels::Isa isa) {
    return isa == kernels::Isa::avx2 ? "avx2" : isa == kernels::Isa::sse2 ? "sse2" : "scalar";
}

enum class Way { once, streamed, in_place };

void points(std::istream& in, kernels::Isa isa, Way way = Way::once) {
    std::size_t shift = 0, part = 0;
    if (way == Way::streamed) in >> shift;
    if (way == Way::in_place) in >> part;
    std::string type_name, layout;
    std::size_t count = 0;
    in >> type_name >> layout >> count;
    const double z_offset = read_double(in);
    double T[16], H[16];
    for (double& v : T) v = read_double(in);
    for (double& v : H) v = read_double(in);
    std::vector<std::uint64_t> memory;
    kernels::PointsView view;
    if (!read_points(in, type_name, layout, count, &memory, &view)) {
        std::printf("bad type");
        return;
    }
    const kernels::Affine m = kernels::compose(T, H);
    if (way == Way::in_place) {
        const bool strict = kernels::points_safe(view, true);
        const bool lenient = kernels::points_safe(view, false);
        const bool own = view.type == kernels::Scalar::f64 && view.row_stride == 24;
        std::vector<double> memory(own ? 0 : 3 * count);
        double* out = own ? static_cast<double*>(const_cast<void*>(view.data)) : memory.data();
        kernels::LostPoints lost;
        for (std::size_t first = 0; first < count; first += part) {
            kernels::PointsView p = view;
            p.data = static_cast<const char*>(view.data) +
                     static_cast<std::ptrdiff_t>(first) * view.row_stride;
            p.count = std::min(part, count - first);
            kernels::transform_counting_lost(isa, p, m, z_offset, true, out + 3 * first, first,
                                             &lost);
        }
        std::printf("%s %s", strict ? "safe" : "unsafe", lenient ? "safe" : "unsafe");
        for (std::size_t i = 0; i < 3 * count; ++i) print_double(out[i], false);
        std::printf(" lost %zu %zu %zu", lost.lost, lost.finite, lost.lost ? lost.first : 0);
        return;
    }
    std::vector<double> result(3 * count + 16);
    char* aligned = reinterpret_cast<char*>(result.data());
    aligned += (64 - reinterpret_cast<std::uintptr_t>(aligned) % 64) % 64;
    double* out = reinterpret_cast<double*>(aligned + shift);
    const bool stream = way == Way::streamed;
    const bool lenient = kernels::transform_points_on(isa, view, m, z_offset, false, out, stream);
    const bool strict = kernels::transform_points_on(isa, view, m, z_offset, true, out, stream);
    std::printf("%s %s", strict ? "safe" : "unsafe", lenient ? "safe" : "unsafe");
    for (std::size_t i = 0; i < 3 * count; ++i) print_double(out[i], false);
}

kernels::Isa isa_named(const std::string& name) {
    return name == "avx2"   ? kernels::Isa::avx2
           : name == "sse2" ? kernels::Isa::sse2
                            : kernels::Isa::scalar;
}

void lost(std::istream& in) {
    std::string before_type, before_layout, after_type, after_layout;
    std::size_t count = 0;
    in >> count >> before_type >> before_layout;
    std::vector<std::uint64_t> before_memory, after_memory;
    kernels::PointsView before, after;
    const bool read = read_points(in, before_type, before_layout, count, &before_memory, &before);
    in >> after_type >> after_layout;
    if (!read || !read_points(in, after_type, after_layout, count, &after_memory, &after)) {
        std::printf("bad type");
        return;
    }
    std::size_t finite = 0, first = 0;
    const std::size_t n = kernels::count_lost_points(before, after, &finite, &first);
    std::printf("%zu %zu %zu", n, finite, n ? first : 0);
}

void channels(std::istream& in) {
    std::vector<std::uint32_t> values;
    std::uint64_t v = 0;
    while (in >> v) values.push_back(static_cast<std::uint32_t>(v));
    const std::size_t n = values.size();
    std::vector<std::uint32_t> r(n), g(n), b(n), a(n);
    kernels::split_channels(values.data(), n, r.data(), g.data(), b.data(), a.data());
    for (std::size_t i = 0; i < n; ++i) {
        std::printf(i ? " %u %u %u %u" : "%u %u %u %u", r[i], g[i], b[i], a[i]);
    }
}

void pcd_write(std::istream& in) {
    std::size_t count = 0;
    int normals = 0, colours = 0;
    std::string in_path, out_path;
    in >> count >> normals >> colours >> in_path >> out_path;
    const std::size_t arrays = 1 + (normals ? 1 : 0) + (colours ? 1 : 0);
    std::vector<double> values(arrays * 3 * count);
    std::ifstream source(in_path, std::ios::binary);
    source.read(reinterpret_cast<char*>(values.data()),
                static_cast<std::streamsize>(values.size() * sizeof(double)));
    formats::CloudArrays cloud;
    cloud.count = count;
    cloud.points = values.data();
    cloud.normals = normals ? values.data() + 3 * count : nullptr;
    cloud.colours = colours ? values.data() + 3 * count * (arrays - 1) : nullptr;
    if (count == 0) {
        std::printf("no file");
        return;
    }
    const std::string header = formats::pcd_header(cloud);
    std::vector<char> data(count * formats::pcd_row_bytes(cloud));
    formats::pcd_data(cloud, data.data());
    std::ofstream out(out_path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    std::printf(out ? "written" : "not written");
}

// Counts its calls and says stop at the stop_at'th (never when 0).
struct CountingPause {
    unsigned long calls = 0, stop_at = 0;
    static bool call(void* self) {
        CountingPause* p = static_cast<CountingPause*>(self);
        return ++p->calls != p->stop_at;
    }
};

void pcd_read_with(const std::string& in_path, const std::string& out_path, CountingPause* pause) {
    std::ifstream source(in_path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(source)),
                           std::istreambuf_iterator<char>());
    formats::PcdHeader head;
    formats::PcdRefusal why;
    if (!formats::parse_pcd_header(file.data(), file.size(), &head, &why)) {
        std::printf("invalid");
        return;
    }
    formats::PcdCloudLayout l;
    if (!formats::pcd_cloud_layout(head, &l)) {
        std::printf("unsupported");
        return;
    }
    if (!formats::pcd_layout_supported(l)) {
        std::printf("unsupported");
        return;
    }
    const bool normals = l.normal[0].present, colours = l.colour.present;
    const std::size_t n = static_cast<std::size_t>(l.points);
    std::vector<double> out(3 * n * (1 + (normals ? 1 : 0) + (colours ? 1 : 0)));
    double* colour_out = out.data() + 3 * n * (normals ? 2 : 1);
    const formats::PcdDecode r = formats::decode_pcd(
        l, file.data() + head.header_bytes, file.size() - head.header_bytes, out.data(),
        normals ? out.data() + 3 * n : nullptr, colours ? colour_out : nullptr,
        pause ? formats::Pause{&CountingPause::call, pause} : formats::Pause());
    if (r != formats::PcdDecode::ok) {
        std::printf(r == formats::PcdDecode::short_data ? "short"
                    : r == formats::PcdDecode::bad_data ? "bad"
                    : r == formats::PcdDecode::stopped  ? "stopped"
                                                        : "no memory");
        return;
    }
    std::ofstream target(out_path, std::ios::binary);
    target.write(reinterpret_cast<const char*>(out.data()),
                 static_cast<std::streamsize>(out.size() * sizeof(double)));
    std::printf("ok %zu %d %d", n, normals ? 1 : 0, colours ? 1 : 0);
}

void pcd_read(std::istream& in) {
    std::string in_path, out_path;
    in >> in_path >> out_path;
    pcd_read_with(in_path, out_path, nullptr);
}

// pcd_read with a pause that says stop at its stop_at'th call (never when
// 0), then how many times it was called.
void pcd_read_paused(std::istream& in) {
    std::string in_path, out_path;
    CountingPause pause;
    in >> in_path >> out_path >> pause.stop_at;
    pcd_read_with(in_path, out_path, &pause);
    std::printf(" pauses %lu", pause.calls);
}

// Exactly the bytes given, in memory of their own, so that a read past them
// is a read past the allocation.
std::vector<char> read_hex(std::istream& in) {
    std::string hex;
    in >> hex;
    std::vector<char> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

void whole(std::istream& in) {
    std::string extension;
    unsigned long long points = 0;
    in >> extension >> points;
    const std::vector<char> bytes = read_hex(in);
    formats::Completeness c;
    const formats::CloudFormat format =
        formats::format_of_extension(extension.data(), extension.size());
    if (!formats::expected_content(format, bytes.data(), bytes.size(), points, &c)) {
        std::printf("invalid");
        return;
    }
    std::printf("%s %llu %llu %llu",
                c.unit == formats::Completeness::Unit::bytes ? "bytes" : "line_ends",
                static_cast<unsigned long long>(c.at_least),
                static_cast<unsigned long long>(c.from), static_cast<unsigned long long>(c.points));
}

void empty(std::istream& in) {
    const std::vector<char> bytes = read_hex(in);
    std::printf(formats::declares_no_points(bytes.data(), bytes.size()) ? "no points" : "points");
}

const char* kind_name(formats::PcdData data) {
    return data == formats::PcdData::ascii    ? "ascii"
           : data == formats::PcdData::binary ? "binary"
                                              : "binary_compressed";
}

// Parses a header, printing the refusal if there is one.
bool parse_or_say(const std::vector<char>& bytes, formats::PcdHeader* h) {
    formats::PcdRefusal why;
    if (formats::parse_pcd_header(bytes.data(), bytes.size(), h, &why)) return true;
    std::printf("%s: %s", why.incomplete ? "incomplete" : "invalid", why.reason.c_str());
    return false;
}

void pcd(std::istream& in) {
    const std::vector<char> bytes = read_hex(in);
    formats::PcdHeader h;
    if (!parse_or_say(bytes, &h)) return;
    std::printf("%s %llu %llu %llu |", kind_name(h.data), static_cast<unsigned long long>(h.points),
                static_cast<unsigned long long>(h.row_bytes),
                static_cast<unsigned long long>(h.header_bytes));
    for (const formats::PcdField& f : h.fields) {
        std::printf(" %s %c %u %llu %llu", f.name.c_str(), f.type, f.size,
                    static_cast<unsigned long long>(f.count),
                    static_cast<unsigned long long>(f.offset));
    }
    std::printf(" | %llu %llu", static_cast<unsigned long long>(h.width),
                static_cast<unsigned long long>(h.height));
    for (double v : h.viewpoint) std::printf(" %g", v);
    std::printf(" | %s", h.version.c_str());
}

// Feeds the data from `offset` on to the check, `chunk` bytes at a time
// (0: none, only their number), each chunk in memory of its own so that a
// read past it is a read past the allocation; prints the verdict.
void check_data(formats::DataCheck& check, const std::vector<char>& bytes, std::size_t offset,
                std::size_t chunk) {
    for (std::size_t at = offset;
         chunk && check.wants_bytes() && at < bytes.size() && !check.done(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        std::vector<char> piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        check.feed(piece.data(), piece.size());
    }
    std::string reason;
    if (check.finish(bytes.size() - offset, &reason)) {
        std::printf("whole %llu", static_cast<unsigned long long>(check.points()));
    } else {
        std::printf("refused: %s", reason.c_str());
    }
}

void pcd_data(std::istream& in) {
    std::string limits;
    std::size_t chunk = 0;
    in >> limits >> chunk;
    const std::vector<char> bytes = read_hex(in);
    formats::PcdHeader h;
    if (!parse_or_say(bytes, &h)) return;
    const bool open3d = limits == "open3d";
    formats::DataCheckPtr check = formats::pcd_data_check(
        h, open3d ? formats::open3d_pcd_limits() : formats::PcdReaderLimits());
    check_data(*check, bytes, h.header_bytes, chunk);
    std::string reason;
    if (open3d) {
        std::printf("; %s",
                    formats::open3d_reads_pcd(h, &reason) ? "open3d reads it" : reason.c_str());
    }
}

void capture(std::istream& in) {
    std::string extension;
    std::size_t chunk = 1;
    in >> extension >> chunk;
    const std::vector<char> bytes = read_hex(in);
    formats::CaptureCheck check;
    std::string reason;
    const auto head =
        check.start(extension.data(), extension.size(), bytes.data(), bytes.size(), &reason);
    if (head == formats::CaptureCheck::Head::incomplete) {
        std::printf("incomplete");
        return;
    }
    if (head == formats::CaptureCheck::Head::refused) {
        std::printf("refused: %s", reason.c_str());
        return;
    }
    check_data(check.data(), bytes, static_cast<std::size_t>(check.data_offset()), chunk);
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "pose") {
            pose(in);
        } else if (command == "points") {
            points(in, kernels::best_isa());
        } else if (command == "points_on" || command == "points_streamed" ||
                   command == "points_in_place") {
            std::string name;
            in >> name;
            points(in, isa_named(name),
                   command == "points_on"         ? Way::once
                   : command == "points_streamed" ? Way::streamed
                                                  : Way::in_place);
        } else if (command == "isa") {
            std::printf("%s", isa_name(kernels::best_isa()));
        } else if (command == "lost") {
            lost(in);
        } else if (command == "pcd_read") {
            pcd_read(in);
        } else if (command == "pcd_read_paused") {
            pcd_read_paused(in);
        } else if (command == "pcd_write") {
            pcd_write(in);
        } else if (command == "channels") {
            channels(in);
        } else if (command == "pcd") {
            pcd(in);
        } else if (command == "pcddata") {
            pcd_data(in);
        } else if (command == "capture") {
            capture(in);
        } else if (command == "whole") {
            whole(in);
        } else if (command == "empty") {
            empty(in);
        } else {
            std::printf("unknown command");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
