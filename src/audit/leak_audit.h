#pragma once
// Byte-level leak audit: every original value of a mapping, in every encoding the tool writes values
// in, searched in every byte of a capture file (file and record headers, packet bytes, slack and
// padding, block options), independently of the dissection that produced the file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pktveil_run_context;
struct pktveil_frame_set;

// One original value of a mapping with its family and pseudonym.
struct pktveil_audit_value {
    std::string family;
    std::string original;
    std::string anonymized;
};

// The byte forms a value is searched in.
enum class pktveil_audit_encoding : std::uint8_t {
    text,            // the text itself (UTF-8, and Latin-1 where that differs)
    text_expanded,   // an IPv6 address with every group written out, a MAC with "-"
    utf16le,
    utf16be,
    dns_labels,      // length-prefixed labels of a dotted name
    tbcd,            // telephony BCD: two digits per byte, low nibble first, 0xF filler
    digits,          // the digits of a TBCD value the mapping holds as hexadecimal
    ipv4_binary,
    ipv6_binary,
    mac_binary,
    prefix_binary,   // the whole bytes of an IPv6 prefix
    hex_bytes,       // the bytes of a value the mapping holds as hexadecimal
};

// Short name of an encoding as reports print it ("binary IPv4", "TBCD", ...).
[[nodiscard]] const char* pktveil_audit_encoding_name(pktveil_audit_encoding encoding);

// Which characters may not touch a text match (so that "10.0.0.1" is not found in "10.0.0.12").
enum class pktveil_audit_boundary : std::uint8_t {
    none,      // binary forms and DNS labels
    word,      // no letter or digit next to a letter or digit at either end of the match
    host,      // as word, and no "-" or "_" either ("." may precede: a parent domain is a leak)
    word16le,  // word, one UTF-16LE code unit away
    word16be,
    host16le,
    host16be,
    token,      // no letter, digit, "_" or "-" on either side, whatever the match's own edges
    token_dot,  // as token, and no "." either
};

// One byte string to search for.
struct pktveil_audit_pattern {
    std::vector<std::uint8_t> bytes;  // at least 4 bytes, not all equal
    std::uint32_t value = 0;          // index of its value
    pktveil_audit_encoding encoding = pktveil_audit_encoding::text;
    pktveil_audit_boundary boundary = pktveil_audit_boundary::none;
    bool any_case = false;            // ASCII letters match in either case (host names, hex text)
    bool also_pseudonym = false;      // the same bytes are a pseudonym of this mapping too
};

// Base family name -> the encodings its values are searched in. Families without a row are searched
// as text (UTF-8/Latin-1 and UTF-16).
[[nodiscard]] std::vector<pktveil_audit_pattern> pktveil_audit_patterns(std::span<const pktveil_audit_value> values);

// ---- Searching ----

// Index over the patterns: a bit filter over the first four bytes (case-folded) and the patterns
// sorted by those bytes, so that a position costs one shift and one bit test in the common case.
struct pktveil_audit_matcher {
    std::vector<pktveil_audit_pattern> patterns;
    std::vector<std::uint64_t> filter;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_key;  // (folded first four bytes, pattern)
    std::size_t max_length = 0;
};

[[nodiscard]] pktveil_audit_matcher pktveil_audit_matcher_build(std::vector<pktveil_audit_pattern> patterns);

// Calls found(pattern index, position in bytes) for every match that starts at a position in
// [from, to) and lies whole inside bytes; bytes before `from` and after the match serve as context
// for the boundary tests (a match at position 0 has no byte before it).
void pktveil_audit_matcher_scan(const pktveil_audit_matcher& m, std::span<const std::uint8_t> bytes,
                                std::size_t from, std::size_t to,
                                const std::function<void(std::uint32_t, std::size_t)>& found);

// ---- Capture files ----

// One match in a capture file.
struct pktveil_audit_hit {
    std::uint32_t pattern = 0;
    std::uint64_t file_offset = 0;  // in the file's (decompressed) bytes; 0 in records-only scans
    std::uint32_t frame = 0;        // the packet record the bytes belong to; 0 for none
    std::int64_t offset = -1;       // offset in that frame's packet bytes; -1 outside them
    std::string where;              // the field the engine decodes there, or the file structure
    bool chance = false;            // decoded as counters or across integer fields: no leak (see below)
};

// How much of a file a scan could see.
enum class pktveil_audit_coverage : std::uint8_t {
    whole_file,     // pcap or pcapng: every byte, each placed in its block or record
    file_bytes,     // every byte, but the record structure was lost at some point (hits placed by offset)
    packets_only,   // another format or compression: the packet bytes of every record only
};

struct pktveil_audit_scan {
    bool opened = false;
    std::string error;        // why the file could not be read
    pktveil_audit_coverage coverage = pktveil_audit_coverage::whole_file;
    std::uint64_t bytes = 0;  // bytes searched
    std::uint32_t frames = 0; // packet records seen
    std::vector<pktveil_audit_hit> hits;  // in file order
};

// Searches a capture file. Matches are returned in file order; `where` names the file structure
// ("pcap.record_header", "pcapng.idb.options", ...) or, for packet bytes, is left empty. `progress`
// (may be empty) hears the bytes and packet records passed so far.
[[nodiscard]] pktveil_audit_scan pktveil_audit_scan_file(
    const char* path, const pktveil_audit_matcher& m,
    const std::function<void(std::uint64_t, std::uint32_t)>& progress = {});

// Fills `where` of the hits in packet bytes with the smallest field the engine decodes over the match
// (dissecting only the frames with hits) and sets `chance` where pktveil_audit_chance_match holds;
// needs a started engine and no other dissection session.
void pktveil_audit_name_fields(const char* path, std::vector<pktveil_audit_hit>& hits,
                               const pktveil_audit_matcher& m);

// How a decoded field (of the frame's own bytes, not generated, not a protocol or label) may hold a value.
enum class pktveil_audit_field_kind : std::uint8_t {
    integer,  // unsigned integer or flag
    counter,  // an integer that never holds an address: sequence and acknowledgment numbers, timestamps,
              // tags and checksums of 32 bits or more (pktveil_audit_field_kind_of lists them)
    bytes,    // a byte array, which its integer subfields may decode further (TCP options)
    other,    // addresses, texts and every other type
};

struct pktveil_audit_field_span {
    int start = 0;
    int length = 0;
    pktveil_audit_field_kind kind = pktveil_audit_field_kind::other;
};

// The kind of a field from its name and type.
[[nodiscard]] pktveil_audit_field_kind pktveil_audit_field_kind_of(std::string_view abbrev, bool integer_type,
                                                                   bool bytes_type);

// True when a binary-form match over [start, start + length) of a frame is a coincidence of the
// decoded numbers, not a value copied there: every byte of it is decoded, the smallest field over
// each byte is an integer or flag, no address, text or other field touches it, and either the integer
// fields covering the whole match are all counters, or none covers it whole (the match straddles
// two or more fields, e.g. the low half of an acknowledgment number and the header length and flags).
// Bytes left undecoded, payload and byte arrays without integer subfields never qualify.
[[nodiscard]] bool pktveil_audit_chance_match(std::span<const pktveil_audit_field_span> fields, int start,
                                              int length);

// ---- The two entry points ----

// The run's audit of its own output (after the leak verification, with --paranoid): the originals of
// the run's mapping registry. Matches inside bytes the run itself wrote (edit records) are pseudonyms
// that equal some original, not leaks. Frames with leaks are added to leak_frames (leak_packets counts
// new ones). 0 clean or best-effort mode; 3 a leak in fail-closed mode (or the output could not be read).
[[nodiscard]] int pktveil_run_output_leak_audit(pktveil_run_context& run, pktveil_frame_set& leak_frames);

// `pktveil --audit-leaks MAP.json CAPTURE`: prints every match to standard output and a summary to
// standard error. 0 clean, 3 leaks found, 1 unreadable mapping report, 9 unreadable capture.
[[nodiscard]] int pktveil_audit_leaks_command(pktveil_run_context& run);

// The values of a mapping report document ("replacements": family, original, anonymized); false
// with a reason when the text is not such a document.
[[nodiscard]] bool pktveil_audit_values_from_map_report(std::string text, std::vector<pktveil_audit_value>& out,
                                                        std::string& error);
