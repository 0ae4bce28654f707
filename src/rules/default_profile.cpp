// The built-in profile: its embedded text, --write-default-rules and --explain-defaults.
#include <cerrno>
#include <cstring>

#include "platform/atomic_output.h"
#include "platform/report.h"
#include "rules/rules.h"

// Generated from src/rules/default_rules.json at build time.
extern const std::uint8_t pktveil_default_rules_bytes[];
// The array above is declared without a bound, so sizeof cannot measure it here and the length has
// to come from this separate symbol.
extern const std::size_t pktveil_default_rules_size;

// Returns a view straight onto the embedded array, without copying. The array has static storage,
// so the view stays usable for the whole run. Its end is given by the size alone, so callers must
// go by size() and not look for a terminating NUL.
std::string_view pktveil_builtin_rules_json() {
    return std::string_view(reinterpret_cast<const char*>(pktveil_default_rules_bytes),
                            pktveil_default_rules_size);
}

// Runs as begin, write, commit. Each step that fails returns 1 before the commit is reached, so
// the outputs are committed only after every byte of the profile has been accepted by the stream.
int pktveil_write_default_rules(const char* path) {
    // Through a temporary: a full disk must not leave half a rules document where a later run finds it.
    pktveil_output_set outputs;
    int err = 0;
    pktveil_output* out = pktveil_output_begin(outputs, path, "tmp", &err);
    std::FILE* stream = out != nullptr ? pktveil_output_stream(*out) : nullptr;
    if (stream == nullptr) {
        // The failing step decides where the reason is found: with no output object it is in err,
        // filled by the begin call, otherwise in errno after the stream request.
        pktveil_report_failure("Failed to open default rules output: %s", std::strerror(out != nullptr ? errno : err));
        return 1;
    }
    const std::string_view text = pktveil_builtin_rules_json();
    // With an element size of 1, fwrite returns the number of bytes taken, so any short write
    // shows up as a difference from text.size(). Stream writes are buffered, so a full disk may
    // surface only at the flush; success here is not final and the commit result decides the
    // return value.
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        pktveil_report_failure("Failed to write default rules output: %s", std::strerror(errno));
        return 1;
    }
    // The commit flushes, syncs and closes, reporting the file in a full sentence when that fails.
    return pktveil_output_commit_all(outputs) ? 0 : 1;
}

void pktveil_print_default_explanation(std::FILE* out) {
    // Fixed prose, not derived from the embedded rules document: a change of the defaults has to
    // be repeated here by hand. Each entry is one output line without its newline, and an empty
    // string gives a blank line.
    static const char* const kLines[] = {
        "pktveil default profile: nano-trace / public-share",
        "",
        "- Packet slicing: boundary-only adaptive slicing is on by default.",
        "- Snaplen: no fixed byte target is used by default; pktveil keeps decoded outer,",
        "  tunnel, L3, and L4 headers where supported and removes later payload bytes.",
        "- Supported adaptive boundaries include Ethernet, raw IPv4/IPv6, Linux SLL/SLL2,",
        "  loopback/null, GRE/ERSPAN/TEB, IP-in-IP, VXLAN/VXLAN-GPE, Geneve, GTP-U,",
        "  L2TP, Teredo, ICMP/ICMPv6 quotes, PPPoE, MPLS, NSH, and inner L3/L4.",
        "- Unknown top-level encapsulations are kept whole and counted in the run summary",
        "  and JSON report instead of being cut at an unsafe guessed boundary.",
        "- Field anonymization: built-in L2-L4 plus DHCP/DNS basics and safe HTTP,",
        "  HTTP/2, and TLS host/name anonymization.",
        "- Capture metadata: name resolution, comments, decryption secrets, application",
        "  metadata, interface metadata, and address info are stripped by default.",
        "- Audit controls: --validate, --verify-leaks, and --coverage-scan are off by",
        "  default for speed; --paranoid enables validation, leak scan, coverage scan,",
        "  uncovered-field warnings, and failure explanations.",
        "- Pseudonyms without --key-file are unkeyed: the same value gets the same",
        "  pseudonym in every run and every capture, from published algorithms. That",
        "  keeps outputs comparable, but anyone can run pktveil over guessed values",
        "  (dictionaries of addresses or names) and confirm which original a pseudonym",
        "  stands for. With --key-file (a private file of 32 or more secret bytes) every",
        "  seed is mixed with HMAC-SHA-256 under that key: without the key, pseudonyms",
        "  cannot be recomputed, and one known original reveals no other. Two originals",
        "  never share a pseudonym in either mode.",
        "- Compatibility: --nano-trace and --public-share explicitly select these public",
        "  defaults. Use --unsupported-payload-policy keep when full payload retention is",
        "  required for deep private rules.",
    };
    for (const char* line : kLines) {
        std::fputs(line, out);
        // fputs adds no newline of its own, unlike puts.
        std::fputc('\n', out);
    }
}
