#include "pipeline/field_dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "patch/patch_address.h"
#include "patch/patch_telecom.h"
#include "patch/patch_text.h"
#include "payload/sip_generated.h"
#include "pipeline/field_spans.h"
#include "pipeline/field_transforms.h"
#include "pipeline/packet_loop.h"
#include "rules/rules.h"

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The dot is part of the prefix, so "sip.from" matches but a longer protocol name such as
// "sipfrag.line" does not.
bool is_sip_name(std::string_view a) {
    return a == "sip" || a == "sdp" || starts_with(a, "sip.") || starts_with(a, "sdp.");
}

// What the dispatch reads from a field's name, as bits.
enum : std::uint32_t {
    kSip = 1U << 0,               // SIP or SDP: the packet is a SIP one
    kDiameter = 1U << 1,          // the packet is a Diameter one
    kH248M3uaBctp = 1U << 2,      // the packet is an H.248, M3UA or BCTP one
    kRan = 1U << 3,               // the packet carries RAN signalling
    kCanPatchGenerated = 1U << 4,  // pktveil_field_can_patch_generated_span
    kXmlCdata = 1U << 5,
    kNegotiatedQos = 1U << 6,      // left alone
    kX509Utf8 = 1U << 7,
    kSafeDirectText = 1U << 8,     // pktveil_field_is_safe_direct_text
    kFramedPrefix = 1U << 9,
    kRrcOrLix = 1U << 10,          // from a secondary source: left alone
    kIpAddress = 1U << 11,         // ip.src, ip.dst, ipv6.src, ipv6.dst
    kPacketLevelSip = 1U << 12,    // pktveil_field_uses_packet_level_sip_rewrite
    kSdpOrBctpSdp = 1U << 13,
    kS1apTeid = 1U << 14,
    kSdpAddress = 1U << 15,        // sdp.owner.address, sdp.connection_info.address
    kSdpOwner = 1U << 16,
    kSipContactParameter = 1U << 17,
    kHelperPrefix = 1U << 18,      // e164., e212., sip., sdp., diameter.
    kX509DnsName = 1U << 19,
    kGeneratedSipHeader = 1U << 20,  // in the rules' generated SIP header map
    kSlaacMac = 1U << 21,            // pktveil_field_is_slaac_mac
};

std::uint32_t traits_of(const pktveil_run_context& run, std::string_view a) {
    std::uint32_t t = 0;
    auto set = [&t](bool on, std::uint32_t bit) {
        if (on) t |= bit;
    };
    set(is_sip_name(a), kSip);
    set(starts_with(a, "diameter."), kDiameter);
    set(a == "h248" || a == "m3ua" || a == "bctp" || a == "bctp.sdp" || starts_with(a, "h248.") ||
            starts_with(a, "m3ua.") || starts_with(a, "bctp."),
        kH248M3uaBctp);
    set(a == "s1ap" || a == "lte-rrc" || a == "nr-rrc" || starts_with(a, "s1ap.") || starts_with(a, "lte-rrc.") ||
            starts_with(a, "nr-rrc."),
        kRan);
    set(pktveil_field_can_patch_generated_span(&run, a.data()), kCanPatchGenerated);
    set(a == "xml.cdata", kXmlCdata);
    set(a == "radius.3GPP_GPRS_Negotiated_QoS_profile" || a == "diameter.3GPP-GPRS-Negotiated-QoS-Profile",
        kNegotiatedQos);
    set(a == "x509sat.uTF8String", kX509Utf8);
    set(pktveil_field_is_safe_direct_text(a), kSafeDirectText);
    set(a == "diameter.Framed-IPv6-Prefix" || a == "diameter.framed_ipv6_prefix_bytes", kFramedPrefix);
    set(starts_with(a, "lte-rrc.") || starts_with(a, "nr-rrc.") || starts_with(a, "lix2."), kRrcOrLix);
    set(a == "ip.src" || a == "ip.dst" || a == "ipv6.src" || a == "ipv6.dst", kIpAddress);
    set(pktveil_field_uses_packet_level_sip_rewrite(a), kPacketLevelSip);
    set(starts_with(a, "sdp.") || a == "bctp.sdp", kSdpOrBctpSdp);
    set(a == "s1ap.gTP_TEID" || a == "s1ap.uL_GTP_TEID" || a == "s1ap.dL_GTP_TEID" || a == "s1ap.dL_gTP_TEID",
        kS1apTeid);
    set(a == "sdp.owner.address" || a == "sdp.connection_info.address", kSdpAddress);
    set(a == "sdp.owner.address", kSdpOwner);
    set(a == "sip.contact.parameter", kSipContactParameter);
    set(starts_with(a, "e164.") || starts_with(a, "e212.") || starts_with(a, "sip.") || starts_with(a, "sdp.") ||
            starts_with(a, "diameter."),
        kHelperPrefix);
    set(a == "x509ce.dNSName", kX509DnsName);
    set(pktveil_field_is_slaac_mac(a), kSlaacMac);
    if (run.rules) {
        const auto& headers = run.rules->sip_generated_header_map;
        set(headers.find(a) != headers.end(), kGeneratedSipHeader);
    }
    return t;
}

// Flags the packet loop reads after the walk.
void mark_protocol_flags(pktveil_packet_context& packet, std::uint32_t traits) {
    // Flags are raised here and never lowered: one field is enough to mark the packet for the rest
    // of the walk, while fields handled earlier saw the flag still clear.
    if ((traits & kSip) != 0) packet.is_sip = 1;
    if ((traits & kDiameter) != 0) packet.is_diameter = 1;
    if ((traits & kH248M3uaBctp) != 0) packet.is_h248_m3ua_bctp = 1;
    if ((traits & kRan) != 0) packet.is_ran_signalling = 1;
}

// Whether the working bytes hold one of the rules' SIP payload needles anywhere.
bool packet_has_sip_needle(const pktveil_packet_context& packet) {
    const pktveil_run_context* run = packet.run;
    // With no rules or no bytes there is nothing to search for or in, and the answer is "no
    // needle".
    if (run == nullptr || !run->rules || packet.data == nullptr) return false;
    for (const std::string& needle : run->rules->sip_payload_needles) {
        // memmem reports an empty needle as found at the start of the data, so without the empty()
        // test one blank entry would make every packet match. The search compares exact bytes, is
        // case-sensitive and does not stop at zero bytes.
        if (!needle.empty() && memmem(packet.data, packet.len, needle.data(), needle.size()) != nullptr)
            return true;
    }
    return false;
}

// Coverage scan of a field left unanonymized: each covered abbreviation is reported once per process.
void coverage_scan(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    pktveil_run_context& run = *packet.run;
    // Either switch alone turns the scan on; flag_unanonymized_fields also raises the severity of
    // the report below.
    if (!run.coverage_scan && !run.flag_unanonymized_fields) return;
    const std::string_view a(eff.abbrev);
    static constexpr std::string_view covered[] = {"sip.",  "sdp.",  "diameter.", "e164.",
                                                   "e212.", "s1ap.", "gtpv2.",    "gsm_a.dtap."};
    const bool prefixed = std::any_of(std::begin(covered), std::end(covered),
                                      [&](std::string_view p) { return starts_with(a, p); });
    // Numbers, addresses and other types are not reported, even under a covered prefix.
    if (!prefixed || !(pktveil_field_type_is_text(eff.type) || pktveil_field_type_is_bytes(eff.type))) return;
    if (!run.coverage) return;
    // emplace yields false for a name already in the set. It comes after the filters, so only
    // reportable names are stored, and uncovered_field_hits counts distinct names: a field left
    // alone in 1000 packets adds 1 and is reported with the first packet's number.
    if (!run.coverage->coverage_reported.emplace(a).second) return;
    ++run.counters.uncovered_field_hits;
    pktveil_diag_emit(run, run.flag_unanonymized_fields ? PKTVEIL_SEV_WARNING : PKTVEIL_SEV_INFO,
                      "COVERAGE_UNANONYMIZED_FIELD", packet.packet_number, eff.abbrev, eff.start, eff.length,
                      "Observed field was not anonymized by the current implementation.");
}

// Address fields by type, as if broad type rules existed. `slaac_mac`: the field's kSlaacMac trait.
bool patch_address_by_type(pktveil_packet_context& packet, const pktveil_field_view& eff, bool slaac_mac) {
    switch (eff.type) {
        case PKTVEIL_FT_IPv4:
            return pktveil_patch_ipv4_field(packet, eff);
        case PKTVEIL_FT_IPv6:
            return pktveil_patch_ipv6_field(packet, eff);
        case PKTVEIL_FT_ETHER:
            return pktveil_patch_mac_field(packet, eff, slaac_mac);
        default:
            return false;
    }
}

// The result is false, as pktveil_mark_match_failure returns nothing else, so the caller treats
// the field as not anonymized and still runs the coverage scan on it.
bool type_mismatch(pktveil_packet_context& packet, const pktveil_field_view& eff, const char* message) {
    return pktveil_mark_match_failure(*packet.run, packet.packet_number, &eff, "RULE_TRANSFORM_TYPE_MISMATCH",
                                      message);
}

// Name and text patchers of the text transforms, chosen by abbreviation.
bool apply_text_transform(pktveil_packet_context& packet, const pktveil_field_view& eff,
                          const pktveil_rule& rule) {
    const std::string_view a(eff.abbrev);
    // The last argument tells the patcher whether the encoded name ends with the root terminator,
    // the zero-length label; these names carry it.
    if (starts_with(a, "dns.") || a == "dhcpv6.search_list_entry" || a == "icmpv6.opt.dnssl") {
        return pktveil_dispatch_label_name(packet, eff, rule, true);
    }
    if (a == "dhcpv6.client_domain" || a == "dhcpv6.failover.dns_hostname") {
        // Without the root terminator first; the patcher reports true only when it changed the packet.
        return pktveil_dispatch_label_name(packet, eff, rule, false) ||
               pktveil_dispatch_label_name(packet, eff, rule, true);
    }
    if (a == "nbdgm.source_name" || a == "nbdgm.destination_name" || a == "nbns.name") {
        return pktveil_dispatch_netbios_name(packet, eff, rule);
    }
    // These names are label sequences without the closing zero-length label, hence false.
    if (a == "gtpv2.fqdn" || a == "gtpv2.apn" || a == "sgsap.mme_name") {
        return pktveil_dispatch_label_name(packet, eff, rule, false);
    }
    return pktveil_dispatch_text(packet, eff, rule);
}

// Applies the matched rule; true when the field was anonymized. `slaac_mac` as above.
bool apply_rule(pktveil_packet_context& packet, const pktveil_field_view& field,
                const pktveil_field_view& eff, const pktveil_rule& rule, bool slaac_mac) {
    pktveil_run_context& run = *packet.run;
    if (run.debug_spans) {
        const char* id = pktveil_rule_id(rule);
        pktveil_diag_debug(run, "RULE_MATCHED", packet.packet_number, field.abbrev, field.start, field.length,
                           id != nullptr ? id : "Matched anonymization rule.");
    }
    switch (static_cast<int>(rule.transform)) {
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_IPV4:
            if (eff.type != PKTVEIL_FT_IPv4) {
                return type_mismatch(packet, eff, "IPv4 pseudonymization rule matched a non-IPv4 field.");
            }
            return pktveil_patch_ipv4_field(packet, eff);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_IPV6:
            if (eff.type != PKTVEIL_FT_IPv6) {
                return type_mismatch(packet, eff, "IPv6 pseudonymization rule matched a non-IPv6 field.");
            }
            return pktveil_patch_ipv6_field(packet, eff);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_MAC:
            if (eff.type != PKTVEIL_FT_ETHER) {
                return type_mismatch(packet, eff, "MAC pseudonymization rule matched a non-MAC field.");
            }
            return pktveil_patch_mac_field(packet, eff, slaac_mac);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_UINT:
            return pktveil_patch_uint_field(packet, eff);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_BYTES:
            return pktveil_apply_bytes_transform(packet, eff, rule);
        case PKTVEIL_TRANSFORM_REWRITE_NETWORK_NAME:
            return pktveil_apply_network_name_transform(packet, eff);
        case PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT:
        case PKTVEIL_TRANSFORM_SHAPE_PRESERVING_HOSTNAME:
        case PKTVEIL_TRANSFORM_MASKED_TEXT:
        case PKTVEIL_TRANSFORM_ZERO_FILL:
        case PKTVEIL_TRANSFORM_INFER_BY_IDENTIFIER:
            return apply_text_transform(packet, eff, rule);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_PLMN:
            return pktveil_patch_plmn_field(packet, eff);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMSI:
            return pktveil_patch_imsi_field(packet, eff);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_MSISDN:
            return pktveil_patch_msisdn_field(packet, eff);
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMEI:
            return pktveil_patch_imei_field(packet, eff);
        default:
            return pktveil_mark_match_failure(run, packet.packet_number, &eff, "RULE_TRANSFORM_UNSUPPORTED",
                                              "Matched rule uses an unsupported transform.");
    }
}

using field_profile = pktveil_loop_state::field_profile;

// The field's rule (null without rules) and its traits, worked out once per engine field and file:
// the same few fields come back in every packet, and comparing and hashing their names each time
// cost more than the rest of the dispatch.
field_profile profile_for(const pktveil_run_context& run, const pktveil_field_view& field) {
    // The assertion covers the other types only while PKTVEIL_FT_OTHER stays the largest value. A
    // larger type would spill into the id bits of the key and hand one field the profile of
    // another.
    static_assert(PKTVEIL_FT_OTHER < 32, "the field type takes the key's low five bits");
    auto make = [&run, &field] {
        field_profile p;
        // The rule pointer is borrowed, so a profile, cached or not, is usable only as long as the
        // rule object it points to.
        if (run.rules && !run.rules->rules.empty()) p.rule = pktveil_find_rule(*run.rules, field.abbrev, field.type);
        p.traits = traits_of(run, field.abbrev);
        return p;
    };
    // Without loop state there is no cache, and a negative id would not form a usable key, so the
    // profile is worked out afresh on each call.
    if (run.loop == nullptr || field.id < 0) return make();
    // Id and type are packed into one number: id 3 with type 2 gives 3 * 32 + 2 = 98. The shift
    // keeps ids distinct only below 2^27.
    const auto key = (static_cast<std::uint32_t>(field.id) << 5) | static_cast<std::uint32_t>(field.type);
    auto& cache = run.loop->rule_by_field;
    // The profile is returned by value, so a later insertion that moves the cache's entries cannot
    // disturb a caller. The run is const here, but the cache behind its loop pointer is still
    // written.
    if (const field_profile* cached = cache.find(key)) return *cached;
    const field_profile p = make();
    cache.try_emplace(key, p);
    return p;
}

// The rule rewrites a subscriber, equipment or network identity.
bool is_telecom_rule(const pktveil_rule* rule) {
    // No rule means no identity to protect, so such a field gets no exemption from the
    // generated-field and helper-field skips.
    if (rule == nullptr) return false;
    switch (rule->transform) {
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_PLMN:
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMSI:
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_MSISDN:
        case PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMEI:
            return true;
        default:
            return false;
    }
}

// Steps after the span is known: special fields, rule lookup, patcher, coverage.
void dispatch_resolved(pktveil_packet_context& packet, const pktveil_field_view& field,
                       const pktveil_field_view& eff, bool resolved, bool secondary, const field_profile& profile) {
    pktveil_run_context& run = *packet.run;
    const std::uint32_t t = profile.traits;

    // SDP addresses outside SIP: inside SIP the SIP rewriting owns them.
    if ((t & kSdpAddress) != 0) {
        if (packet.is_sip || packet_has_sip_needle(packet)) return;
    }
    if ((t & kSipContactParameter) != 0) {
        bool handled = false;
        if (!pktveil_dispatch_saved_pvni(packet, eff, &handled) || handled) return;
    }
    if ((t & kSdpOwner) != 0) {
        bool handled = false;
        if (!pktveil_dispatch_sdp_owner_address(packet, eff, &handled) || handled) return;
    }
    if (secondary && (t & kPacketLevelSip) != 0 && resolved && pktveil_field_lies_in_packet(packet, eff)) {
        return;
    }

    // Helper text fields of the telecom and SIP dissectors that do not lie in the packet. A telecom
    // identity rule keeps its field: its patcher writes the value where it travels or reports it.
    if ((pktveil_field_type_is_text(field.type) || pktveil_field_type_is_bytes(field.type)) && !resolved &&
        (t & kHelperPrefix) != 0 && (t & kCanPatchGenerated) == 0 && !is_telecom_rule(profile.rule)) {
        if (run.debug_spans) {
            char msg[192];
            std::snprintf(msg, sizeof msg,
                          "Skipping helper text field: out_of_bounds=%s non_primary_ds=%s start=%u length=%u "
                          "caplen=%u",
                          "true", secondary ? "true" : "false", static_cast<unsigned>(field.start),
                          static_cast<unsigned>(field.length), packet.len);
            pktveil_diag_debug(run, "SPAN_SKIP_HELPER_FIELD", packet.packet_number, field.abbrev, field.start,
                               field.length, msg);
        }
        return;
    }

    // Rule lookup: exact name first, then the address type.
    bool anonymized = false;
    if (!run.rules || run.rules->rules.empty()) {
        anonymized = patch_address_by_type(packet, eff, (t & kSlaacMac) != 0);
    } else if (const pktveil_rule* rule = profile.rule; rule != nullptr) {
        anonymized = apply_rule(packet, field, eff, *rule, (t & kSlaacMac) != 0);
        if (anonymized && (t & kX509DnsName) != 0) pktveil_rewrite_other_copies_of_name(packet, eff);
    } else if (eff.type == PKTVEIL_FT_IPv6) {
        anonymized = pktveil_patch_ipv6_field(packet, eff);
    }
    if (!anonymized) coverage_scan(packet, eff);
}

}  // namespace

// Returns false in every case, so a patcher can report a failure and return "not anonymized" in
// one statement.
bool pktveil_mark_match_failure(pktveil_run_context& run, std::uint32_t packet_number,
                                const pktveil_field_view* field, std::string_view code,
                                std::string_view message) {
    // The run's fail_closed setting alone decides between fatal and warning; callers cannot choose
    // the severity.
    const int severity = run.fail_closed ? PKTVEIL_SEV_FATAL : PKTVEIL_SEV_WARNING;
    if (field == nullptr) {
        // Without a field there is no span to name, and -1 stands for both start and length.
        pktveil_diag_emit(run, severity, code, packet_number, nullptr, -1, -1, message);
    } else {
        pktveil_diag_emit(run, severity, code, packet_number, field->abbrev, field->start, field->length,
                          message);
    }
    return false;
}

void pktveil_process_field_info(pktveil_packet_context& packet, const pktveil_field_view& field) {
    if (field.abbrev == nullptr || packet.run == nullptr) return;
    pktveil_run_context& run = *packet.run;
    const field_profile profile = profile_for(run, field);
    const std::uint32_t t = profile.traits;

    // Must come before the early returns below: a generated or zero-length field is skipped for
    // patching but still tells which protocol the packet carries. The walk counter likewise
    // includes fields that are then left alone.
    mark_protocol_flags(packet, t);
    ++run.counters.fields_walked;

    // Without a visible tree the engine also flags a field generated when expert info (a malformed
    // identity) hangs on it: a telecom identity rule keeps its field, its patcher checks the bytes.
    if (field.generated && !pktveil_field_type_is_address(field.type) && (t & kCanPatchGenerated) == 0 &&
        !is_telecom_rule(profile.rule)) {
        return;
    }
    // Empty fields have no bytes to rewrite; xml.cdata is let through because its own handler
    // below has to see it even at length 0.
    if (field.length == 0 && (t & kXmlCdata) == 0) return;
    const bool secondary = pktveil_field_in_secondary_source(field);
    if ((t & kNegotiatedQos) != 0) return;

    if ((t & kGeneratedSipHeader) != 0) {
        bool considered = false;
        (void)pktveil_try_patch_generated_sip_header_value(packet, field, &considered);
        // `considered` decides, not the discarded result: a value the handler looked at goes no
        // further, even if nothing was changed.
        if (considered) return;
    }

    if ((t & kXmlCdata) != 0) {
        bool handled = false;
        pktveil_dispatch_xml_cdata(packet, field, &handled);
        // An unhandled field continues through the ordinary steps, including rule lookup.
        if (handled) return;
    }
    if ((t & kX509Utf8) != 0 && pktveil_dispatch_wildcard_certificate_name(packet, field)) return;
    if ((t & kSafeDirectText) != 0) {
        bool handled = false;
        pktveil_dispatch_safe_direct_text(packet, field, &handled);
        if (handled) return;
    }
    if ((t & kFramedPrefix) != 0) {
        pktveil_dispatch_framed_ipv6_prefix(packet, field);
        // Ends here whatever the handler did, so these two names never reach rule lookup or the
        // coverage scan.
        return;
    }

    // Ownership: fields other stages rewrite, or that must stay.
    bool skip_to_resolution = false;
    if (secondary) {
        if ((t & kRrcOrLix) != 0) return;
        if ((t & kIpAddress) != 0) {
            // Depends on the flags raised so far in the walk; in a packet of none of these
            // protocols the address goes on to span resolution.
            if (packet.is_sip || packet.is_ran_signalling || packet.is_h248_m3ua_bctp) return;
            skip_to_resolution = true;
        }
    } else if ((t & kPacketLevelSip) != 0) {
        return;
    }
    if (!skip_to_resolution) {
        // The field's own name has already raised its flags: "bctp.sdp" sets is_h248_m3ua_bctp
        // itself and so stops here, while an "sdp." field stops only if an H.248, M3UA or BCTP
        // field came earlier. In the same way the S1AP TEID names raise is_ran_signalling
        // themselves.
        if (packet.is_h248_m3ua_bctp && (t & kSdpOrBctpSdp) != 0) return;
        if (packet.is_ran_signalling && (t & kS1apTeid) != 0) return;
    }

    // The effective field: re-aimed at the packet's own bytes when its span resolves.
    pktveil_range span;
    // `span` is read only when this returns true; otherwise `eff` stays an exact copy of the
    // field.
    const bool resolved = pktveil_resolve_field_span(packet, field, &span);
    pktveil_field_view eff = field;
    if (resolved) {
        eff.start = span.start;
        eff.length = span.length;
        // Offsets and source have to change together, since the new start counts from the packet's
        // bytes and not from the buffer the field was dissected in. Without a top source the old
        // one is kept.
        if (eff.top_source != nullptr) eff.source = eff.top_source;
    }
    // Both views are passed on: `field` for the original type and the debug messages, `eff` for
    // patching and reports.
    dispatch_resolved(packet, field, eff, resolved, secondary, profile);
}
