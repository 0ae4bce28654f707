// Host and identity fields whose displayed value is located and replaced where it actually lies (an
// HTTP Host line, a certificate string, a Kerberos name), rather than at the field's own bytes.
#include <algorithm>
#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_stream.h"
#include "patch/patch_text.h"
#include "payload/recognisers.h"
#include "pipeline/byte_io.h"
#include "pipeline/field_dispatch.h"
#include "rules/rules.h"

namespace {

// Takes the displayed value of a host or identity field, finds that text in the traffic and
// overwrites it with a pseudonym of equal length. The entry function first turns away SIP-like
// packets and fields that need no search, then choose() picks family, transform and pseudonym from
// the form of the text. *handled stays false while the field is left to the dispatch and turns
// true once the displayed text has been read, whatever follows. The counter and the reverse map
// change only after a successful write.
constexpr std::string_view kSafeDirect[] = {
    "sdp.owner.address",   "sip.contact.host", "sip.Via.sent-by.address", "sip.Via.received",
    "sip.from.host",       "sip.to.host",      "sip.r-uri.host",          "sip.pai.host",
    "sip.ppi.host",        "http.host",        "http.proxy_connect_host", "http2.headers.authority",
    "x509sat.uTF8String",  "kerberos.realm",   "kerberos.SNameString",    "kerberos.CNameString",
    "kerberos.info2_salt",
};

// Fields whose value is always looked for, even when their own bytes look right: the HTTP fields span
// the whole header line, the certificate string may be repeated elsewhere.
constexpr std::string_view kAlwaysSearched[] = {"http.host", "http.proxy_connect_host",
                                                "http2.headers.authority", "x509sat.uTF8String"};

// Entries must be lower case, since kerberos_service folds only the value it is given.
constexpr std::string_view kKerberosServices[] = {"host", "http",    "cifs",  "ldap",    "krbtgt",
                                                  "nfs",  "termsrv", "wsman", "mssqlsvc"};

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
    // Without the size test the start position would wrap for a short text and substr would throw.
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool one_of(std::string_view s, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Matches whole names in any case: "HTTP" is a service, "host1" is not.
bool kerberos_service(std::string_view v) {
    if (v.size() > 64) return false;
    for (std::string_view s : kKerberosServices) {
        // Equal sizes are also what keeps s[i] within bounds in the loop below.
        if (v.size() != s.size()) continue;
        bool eq = true;
        for (std::size_t i = 0; i < v.size() && eq; ++i) {
            char c = v[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            eq = c == s[i];
        }
        if (eq) return true;
    }
    return false;
}

// A null transform means that no branch of choose() applied; a set transform with an empty
// pseudonym means that the mapping gave none. The caller treats the two differently.
struct direct_choice {
    std::string family;
    const char* transform = nullptr;
    std::optional<std::string> pseudonym;
};

// Host name with an optional ":port" (HTTP Host, HTTP/2 authority): the port stays as written.
bool split_host_port(std::string_view a, std::string_view t, std::string_view* host, std::string_view* port) {
    if (a != "http.host" && a != "http.proxy_connect_host" && a != "http2.headers.authority") return false;
    const std::size_t colon = t.rfind(':');
    // A colon at the very end leaves no port digits, so "example.com:" is not split.
    // "example.com:8080" splits into "example.com" and ":8080", the colon staying with the port so
    // that joining the parts restores the text.
    if (colon == std::string_view::npos || colon + 1 == t.size()) return false;
    for (std::size_t i = colon + 1; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
    }
    *host = t.substr(0, colon);
    *port = t.substr(colon);
    return true;
}

// The first matching branch wins, so the order matters: address literals come before the host name
// tests, and a host with a port is split only after the whole text has failed as a host name. The
// text must outlive the call's views, but the result owns its strings.
direct_choice choose(pktveil_run_context& run, std::string_view a, const std::string& t) {
    direct_choice c;
    // An SDP owner address has families of its own and skips the host name branch, so one that is
    // not an IP literal gets no transform here.
    const bool sdp = a == "sdp.owner.address";
    std::string_view host;
    std::string_view port;
    if (pktveil_text_is_ipv4_literal(t)) {
        c.family = sdp ? "ipv4:sdp-owner" : "ipv4:sip-line";
        c.transform = "pseudonymize_ipv4";
        c.pseudonym = pktveil_lookup_or_create_ipv4_text_mapping(run, c.family, t);
    } else if (pktveil_text_is_ipv6_literal(t)) {
        c.family = sdp ? "ipv6:sdp-owner" : "ipv6:sip-line";
        c.transform = "pseudonymize_ipv6";
        c.pseudonym = pktveil_lookup_or_create_ipv6_text_mapping(run, c.family, t);
    } else if (a == "x509sat.uTF8String" && starts_with(t, "*.") && t.size() >= 5 &&
               pktveil_text_looks_like_hostname_literal(std::string_view(t).substr(2))) {
        // The name behind "*." is looked up alone, in the same family as a bare certificate or
        // HTTP host name, so "*.example.com" and "example.com" ask for the same mapping.
        c.family = "hostname:scan";
        c.transform = "shape_preserving_hostname";
        if (auto p = pktveil_lookup_or_create_text_mapping(run, c.family, std::string_view(t).substr(2))) {
            c.pseudonym = "*." + *p;
        }
    } else if (!sdp && t.size() >= 3 && pktveil_text_looks_like_hostname_literal(t)) {
        // Kerberos host names share the family of the other Kerberos names below; only the
        // transform differs.
        c.family = starts_with(a, "kerberos.") ? "kerberos-identity"
                   : starts_with(a, "sip.")    ? "hostname:sip-line"
                                               : "hostname:scan";
        c.transform = "shape_preserving_hostname";
        c.pseudonym = pktveil_lookup_or_create_text_mapping(run, c.family, t);
    } else if (split_host_port(a, t, &host, &port) && host.size() >= 3 &&
               (pktveil_text_looks_like_hostname_literal(host) || pktveil_text_is_ipv4_literal(host))) {
        // Not in the base rules: a Host value with a port would otherwise keep its host name.
        const bool v4 = pktveil_text_is_ipv4_literal(host);
        c.family = v4 ? "ipv4:sip-line" : "hostname:scan";
        c.transform = v4 ? "pseudonymize_ipv4" : "shape_preserving_hostname";
        auto p = v4 ? pktveil_lookup_or_create_ipv4_text_mapping(run, c.family, host)
                    : pktveil_lookup_or_create_text_mapping(run, c.family, host);
        if (p) c.pseudonym = *p + std::string(port);
    } else if (starts_with(a, "kerberos.")) {
        c.family = "kerberos-identity";
        c.transform = "shape_preserving_text";
        c.pseudonym = pktveil_lookup_or_create_text_mapping(run, c.family, t);
    } else if (ends_with(a, ".display.info")) {
        c.family = "sip-display";
        c.transform = "shape_preserving_text";
        c.pseudonym = pktveil_lookup_or_create_text_mapping(run, c.family, t);
    }
    return c;
}

}  // namespace

bool pktveil_field_is_safe_direct_text(std::string_view abbrev) { return one_of(abbrev, kSafeDirect); }

bool pktveil_try_patch_generated_safe_direct_text_value(pktveil_packet_context& packet,
                                                        const pktveil_field_view& field, bool* handled) {
    *handled = false;
    if (field.abbrev == nullptr || !pktveil_field_has_value(field)) return false;
    const std::string_view a(field.abbrev);
    // Returns with *handled still false, so the dispatch goes on with the field.
    if (packet.is_sip || pktveil_packet_looks_like_sip(packet)) return false;
    if (packet.run->rules) {
        const std::string_view bytes(reinterpret_cast<const char*>(packet.data), packet.len);
        for (const std::string& needle : packet.run->rules->sip_payload_needles) {
            // An empty needle is found at offset 0 of any packet and would turn every packet away.
            if (!needle.empty() && bytes.find(needle) != std::string_view::npos) return false;
        }
    }
    pktveil_run_context& run = *packet.run;
    // Offsets of a field in a secondary source count within that source, so they must not be used
    // on packet.data even when they would fit.
    const bool in_frame = field.length > 0 && field.start >= 0 && !pktveil_field_in_secondary_source(field) &&
                          pktveil_range_fits(packet.len, static_cast<std::size_t>(field.start),
                                             static_cast<std::size_t>(field.length));
    // An unguarded name such as kerberos.realm passes the byte check without a comparison, so it
    // goes on to the search only when it lies outside the frame.
    if (!one_of(a, kAlwaysSearched) && in_frame &&
        pktveil_direct_text_field_matches_packet_bytes(packet, field)) {
        return false;
    }
    std::string t;
    if (!pktveil_field_display_text(field, &t)) return false;
    *handled = true;
    if (t.empty()) return false;
    // Service names such as "krbtgt", texts of up to two characters and texts that are no host
    // name stay as they are, and the dispatch stops there. A name with '@' skips this test.
    if (a == "kerberos.SNameString" && t.find('@') == std::string::npos &&
        (t.size() <= 2 || !pktveil_text_looks_like_hostname_literal(t) || kerberos_service(t))) {
        return false;
    }
    direct_choice c = choose(run, a, t);
    if (c.transform == nullptr) return false;
    const bool host_family = pktveil_family_has_prefix(c.family, "hostname");
    // Host names get a second attempt when the mapping gave nothing or the same text: a candidate
    // of exactly t's length is generated and stored under the family.
    if (host_family && (!c.pseudonym || *c.pseudonym == t)) {
        c.pseudonym = pktveil_generate_unique_text_candidate(run, c.family, t, t.size(), t, {});
        if (c.pseudonym) pktveil_text_mapping_store(run, c.family, t, *c.pseudonym);
    }
    // From here on the pseudonym exists and differs from t, so a successful range patch below is a
    // real edit and not the identical-text case.
    if (!c.pseudonym || *c.pseudonym == t) {
        if (run.debug_spans) {
            pktveil_diag_debug(run, "SAFE_DIRECT_TEXT_NO_CHANGE", packet.packet_number, field.abbrev,
                               field.start, field.length,
                               "Generated safe direct-text replacement was unavailable or identical.");
        }
        return false;
    }
    // The value is written where it lies: first inside the field's own bytes (an HTTP field spans its
    // whole header line), then across the segments or fragments that carry it, then anywhere in the
    // packet.
    bool done = false;
    // With a different length no place is tried at all, and the value ends in the failure branch
    // below.
    if (c.pseudonym->size() == t.size()) {
        if (in_frame) {
            done = pktveil_patch_same_length_text_in_packet_range(packet, field.abbrev, t, *c.pseudonym,
                                                                  field.start, field.start + field.length);
        }
        if (!done) {
            const auto as_bytes = [](const std::string& s) {
                return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
            };
            done = pktveil_patch_authoritative_bytes_across_backing_streams(packet, &field, as_bytes(t),
                                                                            as_bytes(*c.pseudonym));
        }
        if (!done) {
            // Rewrites only the first copy in the packet, wherever it lies, and still records the
            // edit under this field's name.
            done = pktveil_patch_same_length_text_in_packet_range(packet, field.abbrev, t, *c.pseudonym, 0,
                                                                  static_cast<int>(packet.len));
        }
    }
    if (!done) {
        if (run.debug_spans) {
            pktveil_diag_debug(
                run, "SAFE_DIRECT_TEXT_PATCH_FAILED", packet.packet_number, field.abbrev, field.start,
                field.length,
                "Safe direct-text replacement could not be located in packet or backing streams.");
        }
        return false;
    }
    packet.modified = 1;
    ++run.counters.fields_modified;
    // Records the whole displayed text and its whole replacement, including any "*." or port that
    // was kept.
    pktveil_record_reverse_map(run, c.family.c_str(), field.abbrev, c.transform, t.c_str(),
                               c.pseudonym->c_str());
    return true;
}
