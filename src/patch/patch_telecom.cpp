// PLMN, IMSI, MSISDN and IMEI field patchers.
#include "patch/patch_telecom.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_telecom_internal.h"
#include "patch/telecom_digits.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "platform/engine.h"
#include "platform/session.h"
#include "rules/rules.h"

namespace {

using bytes_view = std::span<const std::uint8_t>;

constexpr std::size_t kPlmnCopyMax = 8;  // longest PLMN value copied from another data source
constexpr std::size_t kIdentityCopyMax = 64;
constexpr std::size_t kImeiCopyMax = 4096;

constexpr const char* kPlmnUnpatchable = "PLMN field span is not patchable.";
constexpr const char* kImsiUnpatchable = "IMSI field span is not patchable.";
constexpr const char* kMsisdnUnpatchable = "MSISDN field span is not patchable.";
constexpr const char* kImeiUnpatchable = "IMEI field span is not patchable.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

std::string_view as_text(bytes_view b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
bytes_view as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string hex_of(bytes_view b) { return pktveil_hex_lower(b); }

void unpatchable(pktveil_packet_context& packet, const pktveil_field_view& field, const char* message) {
    (void)pktveil_mark_match_failure(*packet.run, packet.packet_number, &field, "SPAN_UNPATCHABLE", message);
}

// Already rewritten by an earlier field of the packet (the engine shows some values under several names).
bool already_patched(const pktveil_packet_context& packet, const pktveil_identity_bytes& v) {
    return v.in_packet &&
           pktveil_range_overlaps_patched(packet.patched_ranges, v.start, static_cast<int>(v.bytes.size()));
}

// A value that needs no change still belongs to its identity: later fields over the same bytes (an MCC
// leaf inside an IMSI) must not read them as something else.
void settle(pktveil_packet_context& packet, const pktveil_identity_bytes& v) {
    if (v.in_packet) pktveil_mark_range_patched(packet, v.start, static_cast<int>(v.bytes.size()));
}

void debug(pktveil_packet_context& packet, const pktveil_field_view& field, const char* code, int start,
           std::size_t length, const std::string& message) {
    if (packet.run->debug_spans)
        pktveil_diag_debug(*packet.run, code, packet.packet_number, field.abbrev, start, static_cast<int>(length),
                           message);
}

// ---- PLMN ----

// MCC leaves of packed PLMN identities (TAI, ECGI, LAI, RAI, GUMMEI, ...) and of a bare PLMN identity.
bool is_mcc_leaf(std::string_view a) {
    return a == "e212.mcc" || (a.starts_with("e212.") && a.ends_with(".mcc") && a.size() > 9);
}

bool all_hex(std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return is_digit(c) || is_hex_letter(c); });
}

// The bare MCC leaf also names the MCC at the start of an IMSI, whose TBCD can decode to the same MCC:
// true when an IMSI of the tree covers the leaf.
bool inside_imsi(const pktveil_packet_context& packet, const pktveil_field_view& leaf) {
    if (packet.run == nullptr || packet.run->session == nullptr) return false;
    const epan_dissect* edt = pktveil_session_dissection(*packet.run->session);
    bool inside = false;
    for (const char* name : {"e212.imsi", "e212.assoc.imsi"}) {
        pktveil_tree_visit_field_id(edt, pktveil_field_id(name), [&](const pktveil_field_view& imsi) {
            inside = inside || (imsi.source == leaf.source && imsi.start <= leaf.start &&
                                leaf.start < imsi.start + imsi.length);
            return !inside;
        });
    }
    return inside;
}

// The PLMN of a packed MCC leaf lies in the 3 bytes at its start, and only where their MCC is the leaf's
// value: the same leaf names the MCC of an IMSI, in other layouts.
bool packed_leaf_bytes(pktveil_packet_context& packet, const pktveil_field_view& field, pktveil_identity_bytes* v) {
    if (std::string_view(field.abbrev) == "e212.mcc" && inside_imsi(packet, field)) return false;
    pktveil_field_view three = field;
    three.length = 3;
    std::string digits;
    std::uint64_t mcc = 0;
    if (!pktveil_read_identity_bytes(packet, three, 3, 0, v) || v->bytes.size() != 3 ||
        !pktveil_decode_plmn_bytes(v->bytes, &digits) || !pktveil_field_uint_value(field, &mcc) ||
        mcc != static_cast<std::uint64_t>((digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0'))) {
        return false;
    }
    char message[96];
    std::snprintf(message, sizeof message, "Packed PLMN leaf fallback using start=%d patch_len=%u.", field.start, 3u);
    debug(packet, field, "PLMN_PACKED_LEAF_FALLBACK", field.start, 3, message);
    return true;
}

}  // namespace

bool pktveil_patch_plmn_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    pktveil_identity_bytes v;
    if (field.abbrev != nullptr && is_mcc_leaf(field.abbrev)) {
        if (!packed_leaf_bytes(packet, field, &v)) return false;
    } else if (!pktveil_read_identity_bytes(packet, field, kPlmnCopyMax, 0, &v)) {
        unpatchable(packet, field, kPlmnUnpatchable);
        return false;
    }
    if (already_patched(packet, v)) {
        char message[112];
        std::snprintf(message, sizeof message,
                      "Skipped PLMN patch due to overlapping patched range start=%d patch_len=%zu.", v.start,
                      v.bytes.size());
        debug(packet, field, "PLMN_PATCH_OVERLAP_SKIP", v.start, v.bytes.size(), message);
        return false;
    }

    // Binary identity, six hex digits holding it, or the digits as text (3GPP TS 29.061 MCC-MNC values).
    std::string digits;
    enum class form { bytes, hex, text } kind = form::text;
    std::uint8_t raw[3];
    const std::string_view text = as_text(v.bytes);
    if (v.bytes.size() == 3 && pktveil_decode_plmn_bytes(v.bytes, &digits)) {
        kind = form::bytes;
    } else if (text.size() == 6 && all_hex(text) && !pktveil_text_is_all_digits(text)) {
        kind = form::hex;
        if (!pktveil_hex_decode(text, raw) || !pktveil_decode_plmn_bytes(raw, &digits))
            return pktveil_report_malformed_identity(packet, field, "PLMN field holds six hex digits that are no PLMN identity.");
    } else if ((text.size() == 5 || text.size() == 6) && pktveil_text_is_all_digits(text)) {
        digits.assign(text);
    } else {
        return pktveil_report_malformed_identity(
            packet, field, "PLMN field is no 3-byte PLMN identity, 5 or 6 digits or 6 hex digits.");
    }

    const std::optional<std::string> mapped = pktveil_lookup_or_create_plmn_mapping(run, digits);
    if (!mapped) {
        if (run.debug_spans) {
            char message[128];
            std::snprintf(message, sizeof message, "PLMN mapping unavailable digits=%s digits_len=%zu anon_digits=%s.",
                          digits.c_str(), digits.size(), "(null)");
            debug(packet, field, "PLMN_PATCH_NO_MAPPING", v.start, v.bytes.size(), message);
        }
        return pktveil_report_pseudonym_exhausted(packet, field, "plmn");
    }
    std::vector<std::uint8_t> after(v.bytes);
    if (kind == form::bytes) {
        (void)pktveil_encode_plmn_bytes(*mapped, after);
    } else if (kind == form::hex) {
        std::uint8_t encoded[3];
        (void)pktveil_encode_plmn_bytes(*mapped, encoded);
        const std::string hex = hex_of(encoded);
        after.assign(hex.begin(), hex.end());
    } else {
        after.assign(mapped->begin(), mapped->end());
    }
    if (after == v.bytes) {
        if (run.debug_spans) {
            const std::string message = "PLMN anonymized bytes matched original digits=" + digits +
                                        " anon_digits=" + *mapped + ".";
            debug(packet, field, "PLMN_PATCH_NO_CHANGE", v.start, v.bytes.size(), message);
        }
        settle(packet, v);
        return false;
    }
    if (!pktveil_write_identity_bytes(packet, field, v, after, kPlmnUnpatchable)) return false;
    ++run.counters.fields_modified;
    const bool binary = kind == form::bytes;
    const std::string from = binary ? hex_of(v.bytes) : std::string(text);
    const std::string to = binary ? hex_of(after) : std::string(as_text(after));
    if (run.debug_spans) {
        char message[160];
        std::snprintf(message, sizeof message, "Patched PLMN field start=%d patch_len=%zu raw=%s anon=%s.", v.start,
                      v.bytes.size(), hex_of(v.bytes).c_str(), hex_of(after).c_str());
        debug(packet, field, "SPAN_PATCH_PLMN", v.start, v.bytes.size(), message);
    }
    pktveil_record_reverse_map(run, "plmn", field.abbrev, "pseudonymize_plmn", from.c_str(), to.c_str());
    return true;
}

namespace {

// ---- IMSI-based identities written as text ----

// "IMSI@realm", "sip:IMSI@realm", "tel:IMSI" (3GPP TS 23.003 13.3 and 13.4B): the parts of the text.
struct imsi_text {
    std::string_view scheme;  // "sip:", "sips:", "tel:" or empty
    std::string_view digits;
    std::string_view realm;   // after "@"; empty without one
};

bool parse_imsi_text(std::string_view t, imsi_text* out) {
    if (!std::all_of(t.begin(), t.end(), [](char c) { return is_printable(static_cast<std::uint8_t>(c)); }))
        return false;
    std::size_t i = 0;
    for (std::string_view scheme : {"sip:", "sips:", "tel:"}) {
        if (t.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), t.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            })) {
            out->scheme = t.substr(0, scheme.size());
            i = scheme.size();
            break;
        }
    }
    std::size_t j = i;
    while (j < t.size() && is_digit(t[j])) ++j;
    out->digits = t.substr(i, j - i);
    if (out->digits.size() < 5 || out->digits.size() > 15) return false;
    if (j == t.size()) return true;
    if (t[j] != '@' || j + 1 == t.size()) return false;
    out->realm = t.substr(j + 1);
    return true;
}

// A user name or identity that is no IMSI-based text (a name, an MSISDN-based URI) still leaves: as text
// of its shape, in the family the field's text rules would use.
bool patch_identity_as_text(pktveil_packet_context& packet, const pktveil_field_view& field,
                            const pktveil_identity_bytes& v) {
    pktveil_run_context& run = *packet.run;
    const std::string value(as_text(v.bytes));
    const std::string family = pktveil_select_text_family_for(
        field.abbrev, static_cast<std::uint32_t>(value.size()), {}, PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT, {});
    std::optional<std::string> p = pktveil_lookup_or_create_text_mapping(run, family, value);
    if (!p || p->size() != value.size()) p = pktveil_generate_unique_text_candidate(run, family, value, value.size(), value, {});
    if (!p) return pktveil_report_pseudonym_exhausted(packet, field, family);
    if (*p == value) {
        settle(packet, v);
        return false;
    }
    if (!pktveil_write_identity_bytes(packet, field, v, as_bytes(*p), kImsiUnpatchable)) return false;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, family.c_str(), field.abbrev, "shape_preserving_text", value.c_str(), p->c_str());
    return true;
}

// Rewrites an IMSI-based identity written as text; the realm takes the Diameter host family, so it
// matches the same realm in Origin-Realm and kin.
bool patch_imsi_text(pktveil_packet_context& packet, const pktveil_field_view& field, const pktveil_identity_bytes& v) {
    pktveil_run_context& run = *packet.run;
    imsi_text parts;
    if (!parse_imsi_text(as_text(v.bytes), &parts)) return patch_identity_as_text(packet, field, v);
    const std::optional<std::string> imsi = pktveil_lookup_or_create_imsi_mapping(run, parts.digits);
    if (!imsi) return pktveil_report_pseudonym_exhausted(packet, field, "imsi");
    std::string realm(parts.realm);
    if (!realm.empty()) {
        const std::optional<std::string> mapped = pktveil_lookup_or_create_text_mapping(run, "diameter-host", realm);
        if (mapped && mapped->size() == realm.size()) realm = *mapped;
    }
    std::string after(parts.scheme);
    after += *imsi;
    if (!parts.realm.empty()) after += '@' + realm;
    if (after == as_text(v.bytes)) {
        settle(packet, v);
        return false;
    }
    if (!pktveil_write_identity_bytes(packet, field, v, as_bytes(after), kImsiUnpatchable)) return false;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, "imsi", field.abbrev, "pseudonymize_imsi", std::string(parts.digits).c_str(),
                               imsi->c_str());
    if (realm != parts.realm) {
        pktveil_record_reverse_map(run, "diameter-host", field.abbrev, "shape_preserving_text",
                                   std::string(parts.realm).c_str(), realm.c_str());
    }
    return true;
}

// The MSIN of a SUCI under the null scheme (3GPP TS 24.501 9.11.3.4) is the IMSI without its PLMN: the
// PLMN identity stands 7 bytes before it (PLMN, routing indicator, scheme, key id). The MSIN takes the
// tail of the whole IMSI's pseudonym, so it matches the IMSI (SUPI) of the same subscriber elsewhere.
bool patch_suci_msin(pktveil_packet_context& packet, const pktveil_field_view& field, const pktveil_identity_bytes& v) {
    pktveil_run_context& run = *packet.run;
    std::string plmn;
    std::string msin;
    pktveil_digit_layout layout;
    if (!v.in_packet || v.start < 7 || (packet.data[v.start - 2] & 0x0F) != 0 ||
        !pktveil_decode_plmn_bytes({packet.data + v.start - 7, 3}, &plmn) ||
        pktveil_find_digit_layout(v.bytes, pktveil_identity_expected_digits(field), {}, &layout, &msin) !=
            pktveil_digit_status::found) {
        return pktveil_report_malformed_identity(packet, field, "SUCI field holds no null-scheme MSIN behind a PLMN identity.");
    }
    if (!pktveil_lookup_or_create_plmn_mapping(run, plmn)) return pktveil_report_pseudonym_exhausted(packet, field, "plmn");
    const std::string imsi = plmn + msin;
    const std::optional<std::string> mapped = pktveil_lookup_or_create_imsi_mapping(run, imsi);
    if (!mapped) return pktveil_report_pseudonym_exhausted(packet, field, "imsi");
    const std::string new_msin = mapped->substr(plmn.size());
    if (new_msin == msin) {
        settle(packet, v);
        return false;
    }
    const std::vector<std::uint8_t> after = pktveil_apply_digit_layout(v.bytes, layout, new_msin);
    if (!pktveil_write_identity_bytes(packet, field, v, after, kImsiUnpatchable)) return false;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, "imsi", field.abbrev, "pseudonymize_imsi", imsi.c_str(), mapped->c_str());
    return true;
}

// Digits of an identity field: ASCII, or guided by the engine's decoded text where the field has one.
pktveil_digit_status identity_layout(const pktveil_field_view& field, bytes_view bytes, const pktveil_digit_hint& hint,
                                     pktveil_digit_layout* layout, std::string* digits) {
    return pktveil_find_digit_layout(bytes, pktveil_identity_expected_digits(field), hint, layout, digits);
}

}  // namespace

bool pktveil_patch_imsi_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    pktveil_identity_bytes v;
    if (!pktveil_read_identity_bytes(packet, field, kIdentityCopyMax, 0, &v)) {
        unpatchable(packet, field, kImsiUnpatchable);
        return false;
    }
    if (already_patched(packet, v)) return false;
    if (field.abbrev != nullptr && std::string_view(field.abbrev) == "nas_5gs.mm.suci.msin")
        return patch_suci_msin(packet, field, v);
    // A text field whose text is not its digits holds the IMSI inside other text (NAI, SIP URI); binary
    // bytes the engine could not decode to digits are looked at as TBCD below.
    if (pktveil_field_type_is_text(field.type) && pktveil_identity_expected_digits(field).empty() &&
        !pktveil_text_is_all_digits(as_text(v.bytes)) && std::all_of(v.bytes.begin(), v.bytes.end(), is_printable)) {
        return patch_imsi_text(packet, field, v);
    }
    pktveil_digit_layout layout;
    std::string digits;
    switch (identity_layout(field, v.bytes, {1u << 1, 0}, &layout, &digits)) {
        case pktveil_digit_status::found:
            break;
        case pktveil_digit_status::bad_nibble:
            return pktveil_report_malformed_identity(packet, field, "IMSI field holds a TBCD nibble A-E where a digit belongs.");
        case pktveil_digit_status::no_match:
            return pktveil_report_malformed_identity(packet, field,
                                                     "IMSI field is not decodable as ASCII, TBCD or mobile-identity digits.");
    }
    if (digits.size() <= 4) return pktveil_report_malformed_identity(packet, field, "IMSI field holds 4 digits or fewer.");
    const std::optional<std::string> mapped = pktveil_lookup_or_create_imsi_mapping(run, digits);
    if (!mapped) return pktveil_report_pseudonym_exhausted(packet, field, "imsi");
    if (*mapped == digits) {
        settle(packet, v);
        return false;
    }
    const std::vector<std::uint8_t> after = pktveil_apply_digit_layout(v.bytes, layout, *mapped);
    if (!pktveil_write_identity_bytes(packet, field, v, after, kImsiUnpatchable)) return false;
    ++run.counters.fields_modified;
    const std::string from = layout.ascii ? digits : hex_of(v.bytes);
    const std::string to = layout.ascii ? *mapped : hex_of(after);
    pktveil_record_reverse_map(run, "imsi", field.abbrev, "pseudonymize_imsi", from.c_str(), to.c_str());
    return true;
}

namespace {

// Numbers of the ISUP format carried as octet strings by INAP and CAMEL (and ISUP fields themselves,
// which the engine also decodes to digits).
bool is_q763_number_field(std::string_view a) {
    static constexpr std::string_view kFields[] = {
        "isup.called",           "isup.calling",           "isup.generic_number",     "isup.location_number",
        "isup.original_called_number", "isup.redirection_number", "isup.called_in_number", "inap.calledPartyNumber",
        "inap.callingPartyNumber", "inap.originalCalledPartyID", "inap.locationNumber", "inap.callingAddressValue",
        "camel.calledPartyNumber", "camel.originalCalledPartyID", "camel.callingPartyNumber", "camel.locationNumber",
        "camel.redirectingPartyID",
    };
    return std::find(std::begin(kFields), std::end(kFields), a) != std::end(kFields);
}

// MAP AddressString and CAMEL BCD numbers (3GPP TS 29.002 17.7.8): one octet of extension bit, type of
// number and numbering plan, then TBCD digits.
bool is_address_string_field(std::string_view a) {
    static constexpr std::string_view kFields[] = {
        "gsm_map.msisdn",      "gsm_map.ms.msisdn",   "gsm_map.sm.msisdn", "gsm_map.ch.msisdn",
        "gsm_map.ss.msisdn",   "gsm_map.lcs.msisdn",  "gsm_map.ms.additionalMSISDN", "gsm_map.sm.storedMSISDN",
        "gsm_map.ericsson.msIsdn", "camel.mSISDN",    "camel.calledPartyBCDNumber",
    };
    return std::find(std::begin(kFields), std::end(kFields), a) != std::end(kFields);
}

// "+" and digits written as text: the "+" stays.
bool plus_number(bytes_view b) {
    return b.size() > 1 && b[0] == '+' && pktveil_text_is_all_digits(as_text(b.subspan(1)));
}

}  // namespace

bool pktveil_patch_msisdn_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    pktveil_identity_bytes v;
    if (field.length <= 0 || !pktveil_read_identity_bytes(packet, field, kIdentityCopyMax, 0, &v)) {
        unpatchable(packet, field, kMsisdnUnpatchable);
        return false;
    }
    if (already_patched(packet, v)) return false;
    const std::string_view a = field.abbrev != nullptr ? field.abbrev : "";
    const std::string expected = pktveil_identity_expected_digits(field);
    pktveil_digit_layout layout;
    std::string digits;
    pktveil_digit_status status = pktveil_digit_status::no_match;
    if (plus_number(v.bytes)) {
        digits.assign(as_text(bytes_view(v.bytes).subspan(1)));
        status = pktveil_digit_status::found;
    } else if (expected.empty() && is_q763_number_field(a) && pktveil_field_type_is_bytes(field.type)) {
        status = pktveil_find_q763_layout(v.bytes, &layout, &digits);
    } else if (expected.empty() && is_address_string_field(a) && v.bytes.size() > 1 && (v.bytes[0] & 0x80) != 0) {
        const std::vector<std::uint8_t> digit_bytes(v.bytes.begin() + 1, v.bytes.end());
        status = pktveil_find_digit_layout(digit_bytes, {}, {}, &layout, &digits);
        if (layout.ascii) status = pktveil_digit_status::no_match;
        for (std::uint16_t& place : layout.nibbles) place = static_cast<std::uint16_t>(place + 2);
    } else if (!pktveil_field_type_is_text(field.type) || !expected.empty() ||
               pktveil_text_is_all_digits(as_text(v.bytes))) {
        status = pktveil_find_digit_layout(v.bytes, expected, {0, 2}, &layout, &digits);
    }
    if (status == pktveil_digit_status::bad_nibble)
        return pktveil_report_malformed_identity(packet, field, "MSISDN field holds a BCD nibble A-E where a digit belongs.");
    if (status != pktveil_digit_status::found)
        return pktveil_report_malformed_identity(packet, field, "MSISDN field is not decodable as ASCII or BCD digits.");

    const std::optional<std::string> mapped = pktveil_lookup_or_create_msisdn_mapping(run, digits);
    if (!mapped) return pktveil_report_pseudonym_exhausted(packet, field, "msisdn");
    if (*mapped == digits) {
        settle(packet, v);
        return false;
    }
    std::vector<std::uint8_t> after;
    if (plus_number(v.bytes)) {
        after = v.bytes;
        std::copy(mapped->begin(), mapped->end(), after.begin() + 1);
    } else {
        after = pktveil_apply_digit_layout(v.bytes, layout, *mapped);
    }
    if (!pktveil_write_identity_bytes(packet, field, v, after, kMsisdnUnpatchable)) return false;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, "msisdn", field.abbrev, "pseudonymize_msisdn", digits.c_str(), mapped->c_str());
    return true;
}

bool pktveil_patch_imei_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    pktveil_identity_bytes v;
    if (field.length <= 0 || !pktveil_read_identity_bytes(packet, field, kImeiCopyMax, 0, &v)) {
        unpatchable(packet, field, kImeiUnpatchable);
        return false;
    }
    if (already_patched(packet, v)) return false;
    pktveil_digit_layout layout;
    std::string digits;
    const bool text_field = pktveil_field_type_is_text(field.type);
    // Mobile identity types of an equipment identity: IMEI 2 and IMEISV 3 (3GPP TS 24.008), and in the 5GS
    // mobile identity IMEI 3 and IMEISV 5 (3GPP TS 24.501).
    constexpr pktveil_digit_hint kEquipment = {(1u << 2) | (1u << 3) | (1u << 5), 0};
    const std::string expected = pktveil_identity_expected_digits(field);
    const bool decoded = (v.bytes.size() >= 4 || pktveil_text_is_all_digits(as_text(v.bytes))) &&
                         identity_layout(field, v.bytes, kEquipment, &layout, &digits) == pktveil_digit_status::found &&
                         (layout.ascii || !text_field || !expected.empty());
    // Digits the engine decoded but no layout yields: byte pseudonyms there would break the identity's
    // header nibbles, so the value is reported rather than written over.
    if (!decoded && !expected.empty())
        return pktveil_report_malformed_identity(packet, field,
                                                 "IMEI field is not decodable as ASCII, TBCD or mobile-identity digits.");
    std::vector<std::uint8_t> after;
    std::string from;
    std::string to;
    if (decoded) {
        pktveil_text_options digits_only;
        digits_only.digits_only = true;
        const std::optional<std::string> mapped = pktveil_lookup_or_create_text_mapping(run, "imei", digits, digits_only);
        if (!mapped || mapped->size() != digits.size()) return pktveil_report_pseudonym_exhausted(packet, field, "imei");
        if (*mapped == digits) {
            settle(packet, v);
            return false;
        }
        after = pktveil_apply_digit_layout(v.bytes, layout, *mapped);
        from = layout.ascii ? digits : hex_of(v.bytes);
        to = layout.ascii ? *mapped : hex_of(after);
    } else if (v.bytes.size() >= 4) {
        // Opaque bytes: the byte pseudonym of the family, as the bytes transform draws it.
        if (!pktveil_lookup_or_create_bytes_mapping(run, "imei", v.bytes, &after))
            return pktveil_report_pseudonym_exhausted(packet, field, "imei");
        if (after == v.bytes) return false;
        from = hex_of(v.bytes);
        to = hex_of(after);
    } else {
        return false;
    }
    if (!pktveil_write_identity_bytes(packet, field, v, after, kImeiUnpatchable)) return false;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, "imei", field.abbrev, "pseudonymize_imei", from.c_str(), to.c_str());
    return true;
}
