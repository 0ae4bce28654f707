// The tree stage of the packet loop: protocol flags from the dissected tree, reassembly marks, the
// primed walk, the fallback walk and the synthetic RADIUS attributes the engine did not name.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "payload/diameter.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "pipeline/packet_loop_internal.h"
#include "pipeline/packet_loop_stages.h"
#include "platform/engine.h"
#include "platform/field_tree.h"
#include "rules/rules.h"

namespace {

constexpr const char* kFtpOrWeb[] = {
    "ftp",  "ftp-data", "http",    "http2",  "http3",    "quic",   "stp",  "ospf", "rip",
    "goose", "pres",    "ps61850", "snmp",   "hsr_prp_supervision", "modbus", "dnp3", "s7comm",
    "mms",  "cip",      "enip",    "bacapp", "iec104",   "opcua",  "profinet", "pn_io", "ecat",
};

// Dispatched even when no primed id asked for them.
constexpr const char* kFallbackFields[] = {
    "ngap.AMF_UE_NGAP_ID",      "ngap.RAN_UE_NGAP_ID",       "s1ap.MME_UE_S1AP_ID",
    "s1ap.ENB_UE_S1AP_ID",      "e212.tai.mcc",              "e212.ecgi.mcc",
    "radius.Called_Station_Id", "radius.Calling_Station_Id", "radius.Framed-IP-Address",
    "radius.NAS_Identifier",    "radius.NAS_IP_Address",     "radius.User_Name",
};

// Every name the loop asks the tree about; primed with prime_fields so the tree indexes them.
constexpr const char* kLoopTreeNames[] = {
    "frame.protocols", "sip", "sdp", "diameter", "radius", "s1ap", "lte-rrc", "nr-rrc", "h248", "m3ua", "bctp",
    "tcp", "udp", "tcp.segments", "tcp.segment", "tcp.reassembled_in", "ip.fragment", "ip.fragments",
    "ipv6.fragment", "ipv6.fragments", "sctp.fragment", "sccp.msg.fragment",
    "ftp",  "ftp-data", "http",    "http2",  "http3",    "quic",   "stp",  "ospf", "rip",
    "goose", "pres",    "ps61850", "snmp",   "hsr_prp_supervision", "modbus", "dnp3", "s7comm",
    "mms",  "cip",      "enip",    "bacapp", "iec104",   "opcua",  "profinet", "pn_io", "ecat",
    "ngap.AMF_UE_NGAP_ID",      "ngap.RAN_UE_NGAP_ID",       "s1ap.MME_UE_S1AP_ID",
    "s1ap.ENB_UE_S1AP_ID",      "e212.tai.mcc",              "e212.ecgi.mcc",
    "radius.Called_Station_Id", "radius.Calling_Station_Id", "radius.Framed-IP-Address",
    "radius.NAS_Identifier",    "radius.NAS_IP_Address",     "radius.User_Name",
};

// RADIUS attribute types (RFC 2865 section 5) rewritten when the engine leaves them unnamed.
struct synthetic_radius_field {
    std::uint8_t type;
    const char* abbrev;
    pktveil_field_type field_type;
};
constexpr synthetic_radius_field kSyntheticRadius[] = {
    {1, "radius.User_Name", PKTVEIL_FT_STRING},
    {4, "radius.NAS_IP_Address", PKTVEIL_FT_IPv4},
    {8, "radius.Framed-IP-Address", PKTVEIL_FT_IPv4},
    {30, "radius.Called_Station_Id", PKTVEIL_FT_STRING},
    {31, "radius.Calling_Station_Id", PKTVEIL_FT_STRING},
    {32, "radius.NAS_Identifier", PKTVEIL_FT_STRING},
};

bool has(const epan_dissect* edt, int id) { return id >= 1 && pktveil_tree_has_field_id(edt, id); }

// The primed fields present in the frame's tree, ascending, read once per frame: a search in this
// short list replaces one engine table lookup per primed id asked about.
using present_ids = std::span<const int>;
bool has(present_ids present, int id) { return id >= 1 && std::binary_search(present.begin(), present.end(), id); }

int add_id(std::vector<int>& ids, const char* name) {
    const int id = pktveil_field_id(name);
    if (pktveil_field_id_registered(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return pktveil_field_id_registered(id) ? id : -1;
}

void trace_field(const pktveil_run_context& run, std::uint32_t n, const char* stage, const pktveil_field_view& f) {
    if (run.loop->trace_fields) pktveil_trace_field(n, stage, f.abbrev, f.start, f.length, f.engine_type);
}

void set_recognition_flags(const pktveil_run_context& run, const pktveil_loop_tree_ids& ids,
                           const epan_dissect* edt, present_ids present, pktveil_packet_context& pkt) {
    pkt.has_upper_layer = pktveil_loop_has_upper_layer(edt) ? 1 : 0;
    const std::vector<bool>& ftp_or_web = ids.ftp_or_web_by_id;
    for (int id : present) {
        const auto at = static_cast<std::size_t>(id);
        if (id >= 1 && at < ftp_or_web.size() && ftp_or_web[at]) {
            pkt.is_ftp_or_web = 1;
            break;
        }
    }
    if (run.sip_payload_rewrites && (has(present, ids.sip) || has(present, ids.sdp))) pkt.is_sip = 1;
    if ((run.diameter_value_rewrites || run.diameter_unknown_vendor_rewrites) && has(present, ids.diameter)) {
        pkt.is_diameter = 1;
    }
    if (has(present, ids.radius)) pkt.is_radius = 1;
    if (has(present, ids.tcp_segment_data)) pkt.tcp_pdu_segment = 1;
    if (run.sip_payload_rewrites && (has(present, ids.s1ap) || has(present, ids.lte_rrc) || has(present, ids.nr_rrc))) {
        pkt.is_ran_signalling = 1;
    }
    if (has(present, ids.h248) || has(present, ids.m3ua) || has(present, ids.bctp)) pkt.is_h248_m3ua_bctp = 1;
}

// A TLS record's bytes are binary whatever text they hold: a printable run of a certificate ends in the
// next element's tag byte, which text rewriting would change.
// A retransmitted or out-of-order segment of such a stream is shown as bare TCP: its stream tells.
void mark_binary_records(pktveil_run_context& run, const pktveil_loop_tree_ids& ids, const epan_dissect* edt,
                         present_ids present, pktveil_packet_context& pkt) {
    pktveil_loop_state& loop = *run.loop;
    std::optional<std::uint64_t> stream;
    if (has(present, ids.tcp_stream)) {
        pktveil_tree_visit_field_id(edt, ids.tcp_stream, [&](const pktveil_field_view& f) {
            std::uint64_t v = 0;
            if (pktveil_field_uint_value(f, &v)) stream = v;
            return false;
        });
    }
    if (has(present, ids.tls) || has(present, ids.dtls)) {
        if (stream) loop.binary_record_streams.insert(*stream);
        if (has(present, ids.tcp_segments)) {
            for (std::uint32_t frame : pktveil_collect_frame_numbers_for_abbrev(edt, pkt.packet_number)) {
                loop.binary_record_frames.insert(frame);
            }
        }
    } else if (!stream || !loop.binary_record_streams.contains(*stream)) {
        return;
    }
    pkt.binary_records = 1;
    loop.binary_record_frames.insert(pkt.packet_number);
}

void mark_reassembled(pktveil_run_context& run, const epan_dissect* edt, pktveil_packet_context& pkt) {
    for (std::uint32_t frame : pktveil_collect_frame_numbers_for_abbrev(edt, pkt.packet_number)) {
        if (frame == pkt.packet_number) {
            pkt.reassembled = 1;
        } else if (pktveil_buffered_packet* bp = pktveil_find_buffered_packet(run, frame)) {
            bp->reassembled = 1;
        }
    }
}

bool is_transport_only(const pktveil_loop_tree_ids& ids, present_ids present, const pktveil_packet_context& pkt) {
    const bool tcp = has(present, ids.tcp);
    if (!tcp && !has(present, ids.udp)) return false;
    if (pkt.has_upper_layer) return false;
    if (tcp && (has(present, ids.tcp_reassembled_in) || has(present, ids.tcp_segments))) return false;
    return !has(present, ids.ip_fragment) && !has(present, ids.ip_fragments) && !has(present, ids.ipv6_fragment) &&
           !has(present, ids.ipv6_fragments);
}

// Dispatches the present primed fields in the order of prime_fields. A frame holds a few dozen
// fields against thousands of primed ids: their places are looked up and sorted instead of asking
// about every primed id in turn.
void primed_walk(pktveil_run_context& run, const epan_dissect* edt, present_ids present,
                 pktveil_packet_context& pkt) {
    const std::uint32_t n = pkt.packet_number;
    const std::vector<int>& walk = run.loop->tree_ids.walk_by_id;
    std::vector<int>& places = run.loop->present_places;
    places.clear();
    for (int id : present) {
        if (id >= 1 && static_cast<std::size_t>(id) < walk.size() && walk[static_cast<std::size_t>(id)] > 0)
            places.push_back(walk[static_cast<std::size_t>(id)] - 1);
    }
    std::sort(places.begin(), places.end());
    const std::vector<int>& primed = run.rules->prime_fields;
    for (int place : places) {
        if (static_cast<std::size_t>(place) >= primed.size()) break;
        pktveil_tree_visit_field_id(edt, primed[static_cast<std::size_t>(place)], [&](const pktveil_field_view& f) {
            trace_field(*pkt.run, n, "before-process", f);
            pktveil_loop_dispatch_field(pkt, f);
            trace_field(*pkt.run, n, "after-process", f);
            return true;
        });
    }
}

// Fallback fields whose id is primed were all dispatched by the primed walk already, so only the
// others are looked for, and the whole tree is walked only when one of them is present.
void fallback_walk(const pktveil_loop_tree_ids& ids, const epan_dissect* edt, present_ids present,
                   pktveil_packet_context& pkt) {
    bool any = false;
    for (int id : ids.fallback_only) {
        if (has(present, id)) {
            any = true;
            break;
        }
    }
    if (!any) return;
    const std::uint32_t n = pkt.packet_number;
    pktveil_tree_visit_all(edt, [&](const pktveil_field_view& f) {
        if (f.abbrev == nullptr) return true;
        for (const std::string& name : ids.fallback_only_names) {
            if (name == f.abbrev) {
                trace_field(*pkt.run, n, "before-fallback-process", f);
                pktveil_loop_dispatch_field(pkt, f);
                trace_field(*pkt.run, n, "after-fallback-process", f);
                break;
            }
        }
        return true;
    });
}

// Address fields that neither walk above reaches (DNS answers, neighbour discovery, protocol options):
// the address type rules and the IPv6 default must see every address the tree decodes, or it leaks.
void address_walk(pktveil_run_context& run, const epan_dissect* edt, present_ids present,
                  pktveil_packet_context& pkt) {
    if (run.loop->tree_ids.address_only.empty()) return;
    const std::vector<int>& walk = run.loop->tree_ids.walk_by_id;
    const std::uint32_t n = pkt.packet_number;
    for (int id : present) {
        if (id < 1 || static_cast<std::size_t>(id) >= walk.size() || walk[static_cast<std::size_t>(id)] != -1)
            continue;
        pktveil_tree_visit_field_id(edt, id, [&](const pktveil_field_view& f) {
            // Generated addresses (a MAC or IPv4 derived from an IPv6 address) repeat bytes another
            // field owns and rewrites; their spans do not have the derived value's shape.
            if (f.generated) return true;
            trace_field(run, n, "before-process", f);
            pktveil_loop_dispatch_field(pkt, f);
            trace_field(run, n, "after-process", f);
            return true;
        });
    }
}

void synthetic_radius_walk(pktveil_run_context& run, const epan_dissect* edt, pktveil_packet_context& pkt) {
    std::uint32_t p = 0;
    if (pkt.len == 0 || !pktveil_loop_transport_payload_offset(pkt, &p)) return;
    const std::span<const std::uint8_t> original(pkt.original_bytes.data(),
                                                 std::min<std::size_t>(pkt.original_bytes.size(), pkt.len));
    for (const pktveil_radius_attribute& attr : pktveil_walk_radius_attributes(original, p)) {
        const synthetic_radius_field* known = nullptr;
        for (const synthetic_radius_field& s : kSyntheticRadius) {
            if (s.type == attr.type) known = &s;
        }
        if (known == nullptr || attr.value_length == 0) continue;
        const int start = static_cast<int>(attr.value_start);
        const int length = static_cast<int>(attr.value_length);
        if (pktveil_range_overlaps_patched(pkt.patched_ranges, start, length)) continue;
        const pktveil_field_view f = pktveil_field_view_synthetic(edt, known->abbrev, known->field_type, start, length);
        if (run.debug_spans) {
            pktveil_diag_debug(run, "RADIUS_SYNTHETIC_FIELD", pkt.packet_number, known->abbrev, start, length,
                               "Processing synthetic RADIUS AVP field.");
        }
        pktveil_loop_dispatch_field(pkt, f);
    }
}

}  // namespace

std::span<const char* const> pktveil_loop_tree_field_names() { return kLoopTreeNames; }

void pktveil_loop_prepare_ids(pktveil_run_context& run) {
    pktveil_loop_state& loop = *run.loop;
    loop.dissect_ids = run.rules->prime_fields;
    loop.rule_by_field.clear();
    pktveil_loop_tree_ids& ids = loop.tree_ids;
    ids = pktveil_loop_tree_ids{};
    std::vector<int>& all = loop.dissect_ids;
    ids.frame_protocols = add_id(all, "frame.protocols");
    ids.sip = add_id(all, "sip");
    ids.sdp = add_id(all, "sdp");
    ids.diameter = add_id(all, "diameter");
    ids.radius = add_id(all, "radius");
    ids.s1ap = add_id(all, "s1ap");
    ids.lte_rrc = add_id(all, "lte-rrc");
    ids.nr_rrc = add_id(all, "nr-rrc");
    ids.h248 = add_id(all, "h248");
    ids.m3ua = add_id(all, "m3ua");
    ids.bctp = add_id(all, "bctp");
    ids.tcp = add_id(all, "tcp");
    ids.udp = add_id(all, "udp");
    ids.tcp_segments = add_id(all, "tcp.segments");
    ids.tcp_segment = add_id(all, "tcp.segment");
    ids.tcp_reassembled_in = add_id(all, "tcp.reassembled_in");
    ids.ip_fragment = add_id(all, "ip.fragment");
    ids.ip_fragments = add_id(all, "ip.fragments");
    ids.ipv6_fragment = add_id(all, "ipv6.fragment");
    ids.ipv6_fragments = add_id(all, "ipv6.fragments");
    // The cross-packet writers list the packets of an SCTP or SCCP reassembly from these;
    // the Diameter rewriting reads the SCTP ones too.
    (void)add_id(all, "sctp.fragment");
    (void)add_id(all, "sccp.msg.fragment");
    for (const char* name : kFtpOrWeb) {
        const int id = add_id(all, name);
        if (id < 1) continue;
        const auto at = static_cast<std::size_t>(id);
        if (at >= ids.ftp_or_web_by_id.size()) ids.ftp_or_web_by_id.resize(at + 1, false);
        ids.ftp_or_web_by_id[at] = true;
    }
    if (run.generic_payload_rewrites || run.force_generic_payload_rewrite) {
        ids.tls = add_id(all, "tls");
        ids.dtls = add_id(all, "dtls");
        ids.tcp_stream = add_id(all, "tcp.stream");
        ids.tcp_segment_data = add_id(all, "tcp.segment_data");
    }
    // The unknown-vendor walk reads AVP nodes and their children, which an invisible tree builds only
    // when asked for.
    if (run.diameter_unknown_vendor_rewrites) {
        for (const char* name : pktveil_diameter_vendor_tree_field_names()) (void)add_id(all, name);
    }
    const std::vector<int>& primed = run.rules->prime_fields;
    // The first place of an id wins, as a search of the places by id found it.
    const auto mark = [&](int id, int value) {
        if (id < 1) return;
        const auto at = static_cast<std::size_t>(id);
        if (at >= ids.walk_by_id.size()) ids.walk_by_id.resize(at + 1, 0);
        if (ids.walk_by_id[at] == 0) ids.walk_by_id[at] = value;
    };
    for (std::size_t i = 0; i < primed.size(); ++i) {
        if (primed[i] >= 1) mark(primed[i], static_cast<int>(i) + 1);
    }
    for (const char* name : kFallbackFields) {
        const int id = add_id(all, name);
        if (id >= 1 && std::find(primed.begin(), primed.end(), id) == primed.end()) {
            ids.fallback_only.push_back(id);
            ids.fallback_only_names.emplace_back(name);
        }
    }
    // The address walk widens the primed walk to every address field; with nothing primed there is
    // no field walk to widen.
    if (primed.empty()) return;
    // Typed as an address but a protocol constant: rewriting the DHCP magic cookie unmakes DHCP.
    const int dhcp_cookie = pktveil_field_id("dhcp.cookie");
    for (int id : pktveil_registered_address_field_ids()) {
        if (id == dhcp_cookie || std::find(primed.begin(), primed.end(), id) != primed.end() ||
            std::find(ids.fallback_only.begin(), ids.fallback_only.end(), id) != ids.fallback_only.end()) {
            continue;
        }
        ids.address_only.push_back(id);
        all.push_back(id);
        mark(id, -1);
    }
}

bool pktveil_tree_has_field(const epan_dissect* edt, const char* abbrev) {
    return has(edt, pktveil_field_id(abbrev));
}

std::vector<std::uint32_t> pktveil_collect_frame_numbers_for_abbrev(const epan_dissect* edt, std::uint32_t current) {
    return pktveil_collect_frame_numbers_for_abbrev(edt, "tcp.segment", current);
}

std::vector<std::uint32_t> pktveil_collect_frame_numbers_for_abbrev(const epan_dissect* edt, const char* abbrev,
                                                                    std::uint32_t current) {
    std::vector<std::uint32_t> frames;
    const int id = pktveil_field_id(abbrev);
    if (has(edt, id)) {
        pktveil_tree_visit_field_id(edt, id, [&](const pktveil_field_view& f) {
            std::uint64_t v = 0;
            if (pktveil_field_uint_value(f, &v) && v <= UINT32_MAX) {
                const auto frame = static_cast<std::uint32_t>(v);
                if (std::find(frames.begin(), frames.end(), frame) == frames.end()) frames.push_back(frame);
            }
            return true;
        });
    }
    if (current != 0 && std::find(frames.begin(), frames.end(), current) == frames.end()) frames.push_back(current);
    return frames;
}

std::vector<pktveil_radius_attribute> pktveil_walk_radius_attributes(std::span<const std::uint8_t> bytes,
                                                                     std::uint32_t p) {
    std::vector<pktveil_radius_attribute> out;
    const std::size_t len = bytes.size();
    std::uint16_t declared = 0;
    if (p > len || len - p < 20 || !pktveil_read_be16(bytes, p + 2, &declared) || declared < 20) return out;
    const std::size_t end = std::size_t{p} + declared;
    if (end > len || std::size_t{p} + 22 > end) return out;
    std::size_t off = std::size_t{p} + 20;
    while (end - off >= 2) {
        const std::uint8_t type = bytes[off];
        const std::uint8_t attr_len = bytes[off + 1];
        if (attr_len < 2 || attr_len > end - off) break;
        out.push_back({type, static_cast<std::uint32_t>(off + 2), static_cast<std::uint32_t>(attr_len - 2)});
        off += attr_len;
    }
    return out;
}

int pktveil_loop_tree_stage(pktveil_run_context& run, const epan_dissect* edt, pktveil_packet_context& pkt) {
    const pktveil_loop_tree_ids& ids = run.loop->tree_ids;
    std::vector<int>& present_scratch = run.loop->present_ids;
    pktveil_tree_present_primed_ids(edt, present_scratch);
    const present_ids present(present_scratch);
    set_recognition_flags(run, ids, edt, present, pkt);
    if (has(present, ids.tcp_segments)) mark_reassembled(run, edt, pkt);
    if (ids.tls >= 1 || ids.dtls >= 1 || ids.tcp_stream >= 1) mark_binary_records(run, ids, edt, present, pkt);
    if (run.drop_transport_only && is_transport_only(ids, present, pkt)) pkt.transport_only = 1;
    run.counters.packets_with_tree++;
    if (run.loop->trace_packets) pktveil_trace_packet(pkt.packet_number, "before-interesting-finfos");
    primed_walk(run, edt, present, pkt);
    fallback_walk(ids, edt, present, pkt);
    address_walk(run, edt, present, pkt);
    if (pkt.is_radius) synthetic_radius_walk(run, edt, pkt);
    if (run.loop->trace_packets) pktveil_trace_packet(pkt.packet_number, "after-interesting-finfos");
    return pktveil_loop_run_tree_payload_stages(run, edt, pkt);
}
