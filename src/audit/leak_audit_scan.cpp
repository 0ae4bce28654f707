// The byte audit's pass over a capture file: the file's bytes read in windows (gzip decompressed),
// searched whole, and each match placed in the pcap record or pcapng block that holds it; other
// formats are searched record by record through the capture library.
#include <algorithm>
#include <cstring>

#include "audit/leak_audit.h"
#include "platform/capture.h"
#include "platform/raw_file.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;
// A header is parsed once its first bytes are in the window; the largest parsed is 28 bytes.
constexpr std::size_t kHeaderBytes = 32;

// pcapng block types (draft-ietf-opsawg-pcapng, section 11.1).
constexpr std::uint32_t kShb = 0x0A0D0D0A;
constexpr std::uint32_t kIdb = 1;
constexpr std::uint32_t kOpb = 2;
constexpr std::uint32_t kSpb = 3;
constexpr std::uint32_t kNrb = 4;
constexpr std::uint32_t kIsb = 5;
constexpr std::uint32_t kEpb = 6;
constexpr std::uint32_t kDsb = 0x0A;

// The block or record that holds a stretch of the file.
struct region {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const char* name = "";
    std::uint32_t frame = 0;          // packet records only
    std::uint64_t data_start = 0;     // packet bytes [data_start, data_end); empty otherwise
    std::uint64_t data_end = 0;
    std::uint64_t options_start = 0;  // first option byte; `end` when the block has none or it is unknown
    // Fixed fields the writer fills in itself behind the 8-byte block head (lengths, interface id,
    // timestamps, byte-order magic): [start + 8, fixed_end). For pcap, the whole record or file header.
    std::uint64_t fixed_end = 0;
};

// True when [pos, pos + length) touches bytes of the file structure that no value is copied into: block
// type and length, the fixed fields and the trailing length of a pcapng block, its options' codes,
// lengths, padding and end marker; a pcap file or record header. Chance matches there (a timestamp, or
// an option value of 9 with the zeros after it, reading as an original's bytes) are no leak. `window`
// holds the file from `wstart`; options out of its reach count as values.
bool touches_structure(const region& r, std::uint64_t pos, std::uint64_t length,
                       std::span<const std::uint8_t> window, std::uint64_t wstart, bool big_endian) {
    const std::uint64_t end = pos + length;
    const auto overlaps = [&](std::uint64_t from, std::uint64_t to) { return pos < to && from < end; };
    // A pcap record's bytes run straight into the next record's header.
    if (std::strncmp(r.name, "pcap.", 5) == 0)
        return overlaps(r.start, r.fixed_end) || overlaps(r.end, r.end + (r.fixed_end - r.start));
    if (overlaps(r.start, std::max(r.start + 8, r.fixed_end)) || overlaps(r.end - 4, r.end)) return true;
    const auto u16 = [&](std::uint64_t at) {
        const std::size_t i = static_cast<std::size_t>(at - wstart);
        return big_endian ? static_cast<std::uint16_t>(window[i] << 8 | window[i + 1])
                          : static_cast<std::uint16_t>(window[i + 1] << 8 | window[i]);
    };
    const std::uint64_t body_end = r.end - 4;
    std::uint64_t option = r.options_start;
    while (option < end && option + 4 <= body_end && option >= wstart && option + 4 <= wstart + window.size()) {
        const std::uint16_t code = u16(option);
        const std::uint64_t value_end = option + 4 + u16(option + 2);
        const std::uint64_t next = option + 4 + ((value_end - option - 4 + 3) & ~std::uint64_t{3});
        if (overlaps(option, option + 4) || (code != 0 && overlaps(value_end, std::min(next, body_end)))) return true;
        if (code == 0 || next > body_end) break;
        option = next;
    }
    return false;
}

// Walks the pcap records or pcapng blocks of a byte stream in file order, as the window passes them.
class layout_walker {
public:
    enum class kind { undecided, pcap, pcapng, other };

    kind format = kind::undecided;
    bool lost = false;            // the structure stopped making sense at `next`
    std::uint32_t frames = 0;

    // Parses every block that starts before `limit`; the window holds the file bytes from `wstart`.
    void advance(std::span<const std::uint8_t> w, std::uint64_t wstart, std::uint64_t limit, bool at_end) {
        if (format == kind::undecided) decide(w, wstart);
        while (!lost && (format == kind::pcap || format == kind::pcapng) && next_ < limit) {
            if (next_ < wstart) {
                lost = true;
                break;
            }
            const std::size_t at = static_cast<std::size_t>(next_ - wstart);
            const std::size_t have = w.size() - at;
            if (have < kHeaderBytes && !at_end) break;
            region r;
            if (!(format == kind::pcap ? parse_pcap(w.subspan(at), r) : parse_pcapng(w.subspan(at), r))) {
                lost = true;
                break;
            }
            current_ = r;
            next_ = r.end;
        }
    }

    bool big_endian() const { return big_endian_; }

    // The region of a position the walker has passed; false when it lies outside any known one.
    bool locate(std::uint64_t pos, region& out) const {
        if (format == kind::pcap && pos < 24) {
            out = {0, 24, "pcap.file_header"};
            out.fixed_end = 24;
            return true;
        }
        if (pos >= current_.start && pos < current_.end) {
            out = current_;
            return true;
        }
        return false;
    }

private:
    bool big_endian_ = false;
    std::size_t pcap_record_header_ = 16;
    std::uint64_t next_ = 0;
    region current_;

    std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) const {
        if (at + 4 > b.size()) return 0;
        return big_endian_ ? (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3])
                           : (std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at]);
    }

    void decide(std::span<const std::uint8_t> w, std::uint64_t wstart) {
        if (wstart != 0 || w.size() < 4) {
            format = kind::other;
            return;
        }
        const std::uint32_t le = std::uint32_t{w[3]} << 24 | std::uint32_t{w[2]} << 16 | std::uint32_t{w[1]} << 8 | w[0];
        const std::uint32_t be = std::uint32_t{w[0]} << 24 | std::uint32_t{w[1]} << 16 | std::uint32_t{w[2]} << 8 | w[3];
        // pcap magics: microsecond, nanosecond, and the modified format with 24-byte record headers.
        for (const auto& [magic, header] : {std::pair{0xA1B2C3D4u, 16u}, std::pair{0xA1B23C4Du, 16u}, std::pair{0xA1B2CD34u, 24u}}) {
            if (le == magic || be == magic) {
                format = kind::pcap;
                big_endian_ = be == magic;
                pcap_record_header_ = header;
                next_ = 24;
                return;
            }
        }
        format = le == kShb ? kind::pcapng : kind::other;
    }

    bool parse_pcap(std::span<const std::uint8_t> b, region& r) {
        if (b.size() < pcap_record_header_) return false;
        const std::uint32_t caplen = u32(b, 8);
        if (caplen > (1u << 28)) return false;
        r.start = next_;
        r.data_start = next_ + pcap_record_header_;
        r.data_end = r.data_start + caplen;
        r.end = r.data_end;
        r.options_start = r.end;
        r.name = "pcap.record_header";
        r.fixed_end = r.data_start;
        r.frame = ++frames;
        return true;
    }

    bool parse_pcapng(std::span<const std::uint8_t> b, region& r) {
        if (b.size() < 12) return false;
        const std::uint32_t type_le = std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
        if (type_le == kShb) {
            // The section's byte order follows from its byte-order magic.
            big_endian_ = b[8] == 0x1A && b[9] == 0x2B;
        }
        const std::uint32_t type = u32(b, 0);
        const std::uint32_t total = u32(b, 4);
        if (total < 12 || total % 4 != 0) return false;
        r.start = next_;
        r.end = next_ + total;
        r.options_start = r.end - 4;
        r.data_start = r.data_end = 0;
        const std::uint64_t body_end = r.end - 4;
        const auto fixed = [&](std::uint64_t bytes) { r.fixed_end = std::min(next_ + 8 + bytes, body_end); };
        const auto packet = [&](std::uint64_t header, std::uint64_t caplen, const char* name) {
            r.name = name;
            r.frame = ++frames;
            r.data_start = next_ + header;
            r.data_end = std::min(r.data_start + caplen, body_end);
            r.options_start = std::min(r.data_start + ((caplen + 3) & ~std::uint64_t{3}), body_end);
        };
        switch (type) {
            case kShb:
                r.name = "pcapng.shb";
                fixed(16);  // byte-order magic, version, section length
                r.options_start = std::min<std::uint64_t>(next_ + 24, body_end);
                break;
            case kIdb:
                r.name = "pcapng.idb";
                fixed(8);  // link type, reserved, snap length
                r.options_start = std::min<std::uint64_t>(next_ + 16, body_end);
                break;
            case kEpb:
            case kOpb:
                packet(28, u32(b, 20), type == kEpb ? "pcapng.epb" : "pcapng.opb");
                fixed(20);  // interface id (and drops), timestamp, captured and original lengths
                break;
            case kSpb:
                packet(12, std::min<std::uint64_t>(u32(b, 8), total - 16), "pcapng.spb");
                r.options_start = body_end;
                fixed(4);  // original length
                break;
            case kNrb:
                r.name = "pcapng.nrb";
                break;
            case kIsb:
                r.name = "pcapng.isb";
                fixed(12);  // interface id, timestamp
                r.options_start = std::min<std::uint64_t>(next_ + 20, body_end);
                break;
            case kDsb:
                r.name = "pcapng.dsb";
                fixed(8);  // secrets type and length
                break;
            default:
                r.name = "pcapng.block";
                break;
        }
        return true;
    }
};

// Names the part of a region a position falls in ("pcapng.epb.options", "pcap.record_header", ...).
std::string part_name(const region& r, std::uint64_t pos) {
    std::string name = r.name;
    if (name == "pcap.file_header" || name == "pcap.record_header") return name;
    if (r.data_end > r.data_start) {
        if (pos < r.data_start) return name + ".header";
        if (pos < r.options_start) return name + ".padding";
    }
    if (pos >= r.end - 4) return name + ".trailer";
    if (pos >= r.options_start) return name + ".options";
    return name;
}

void place(const layout_walker& walker, pktveil_audit_hit& hit) {
    region r;
    if (!walker.locate(hit.file_offset, r)) {
        hit.where = "capture file";
        return;
    }
    hit.frame = r.frame;
    if (hit.file_offset >= r.data_start && hit.file_offset < r.data_end) {
        hit.offset = static_cast<std::int64_t>(hit.file_offset - r.data_start);
        return;   // the decoded field is named later
    }
    hit.where = part_name(r, hit.file_offset);
}

// Formats the capture library reads that this pass cannot place: every record's packet bytes instead.
void scan_records(const char* path, const pktveil_audit_matcher& m, pktveil_audit_scan& out) {
    out.coverage = pktveil_audit_coverage::packets_only;
    out.hits.clear();
    out.bytes = 0;
    int err = 0;
    std::string err_info;
    pktveil_reader_ptr reader = pktveil_reader_open(path, err, err_info);
    if (!reader) {
        out.opened = false;
        out.error = err_info.empty() ? "the capture library cannot read it" : err_info;
        return;
    }
    pktveil_record_ptr rec = pktveil_record_new();
    std::int64_t data_offset = 0;
    std::uint32_t frame = 0;
    while (pktveil_reader_read(*reader, *rec, err, err_info, data_offset)) {
        const bool packet = pktveil_record_is_packet(*rec);
        if (packet) ++frame;
        const std::span<const std::uint8_t> bytes = pktveil_record_bytes(*rec);
        out.bytes += bytes.size();
        pktveil_audit_matcher_scan(m, bytes, 0, bytes.size(), [&](std::uint32_t pattern, std::size_t at) {
            pktveil_audit_hit hit;
            hit.pattern = pattern;
            hit.frame = packet ? frame : 0;
            hit.offset = static_cast<std::int64_t>(at);
            if (!packet) hit.where = "record";
            out.hits.push_back(std::move(hit));
        });
    }
    out.frames = frame;
    if (err != 0) {
        out.opened = false;
        out.error = err_info.empty() ? "read error" : err_info;
    }
}

}  // namespace

pktveil_audit_scan pktveil_audit_scan_file(const char* path, const pktveil_audit_matcher& m,
                                           const std::function<void(std::uint64_t, std::uint32_t)>& progress) {
    pktveil_audit_scan out;
    int err = 0;
    pktveil_raw_file_ptr file = pktveil_raw_file_open(path, err);
    if (!file) {
        out.error = std::strerror(err);
        return out;
    }
    out.opened = true;
    if (pktveil_raw_file_storage(*file) == pktveil_raw_storage::other_compression) {
        scan_records(path, m, out);
        return out;
    }
    const std::size_t margin = std::max(m.max_length + 1, kHeaderBytes);
    std::vector<std::uint8_t> window;
    std::uint64_t wstart = 0;  // file offset of window[0]
    std::uint64_t pos = 0;     // next position to search
    layout_walker walker;
    bool at_end = false;
    while (!at_end) {
        const std::size_t kept = window.size();
        window.resize(kept + kChunk);
        const long n = pktveil_raw_file_read(*file, std::span<std::uint8_t>(window).subspan(kept));
        if (n < 0) {
            out.opened = false;
            out.error = "read or decompression error";
            return out;
        }
        window.resize(kept + static_cast<std::size_t>(n));
        at_end = n == 0;
        const std::uint64_t wend = wstart + window.size();
        const std::uint64_t limit = at_end ? wend : (wend > margin ? wend - margin : 0);
        if (limit <= pos) continue;
        walker.advance(window, wstart, pos + 1, at_end);
        if (walker.format == layout_walker::kind::other) {
            scan_records(path, m, out);
            return out;
        }
        pktveil_audit_matcher_scan(m, window, static_cast<std::size_t>(pos - wstart),
                                   static_cast<std::size_t>(limit - wstart), [&](std::uint32_t pattern, std::size_t at) {
                                       pktveil_audit_hit hit;
                                       hit.pattern = pattern;
                                       hit.file_offset = wstart + at;
                                       walker.advance(window, wstart, hit.file_offset + 1, at_end);
                                       region r;
                                       if (walker.locate(hit.file_offset, r) &&
                                           touches_structure(r, hit.file_offset, m.patterns[pattern].bytes.size(),
                                                             window, wstart, walker.big_endian())) {
                                           return;
                                       }
                                       place(walker, hit);
                                       out.hits.push_back(std::move(hit));
                                   });
        walker.advance(window, wstart, limit, at_end);
        pos = limit;
        // Two bytes before the next position stay for the boundary tests.
        const std::uint64_t keep_from = pos >= 2 ? pos - 2 : 0;
        window.erase(window.begin(), window.begin() + static_cast<long>(keep_from - wstart));
        wstart = keep_from;
        if (progress) progress(pos, walker.frames);
    }
    out.bytes = pos;
    out.frames = walker.frames;
    if (walker.lost) out.coverage = pktveil_audit_coverage::file_bytes;
    return out;
}
