// Dissection of byte arrays outside any capture file, for unit tests of the modules that read trees:
// a platform session without a reader, fed with records built from the arrays.

#include <cstring>

#include "platform/capture_internal.h"
#include "platform/engine.h"
#include "platform/session.h"

struct pktveil_scratch_dissector {
    pktveil_platform_session session;
    pktveil_record_ptr rec;
    int encap = WTAP_ENCAP_ETHERNET;
    std::uint32_t frame = 0;
    std::uint32_t cum_bytes = 0;
    bool in_frame = false;   // a frame was dissected and not yet finished
};

namespace {

// Drops the previous tree (which frees its frame tvb) and keeps its frame data as "previous".
void finish_frame(pktveil_scratch_dissector& d) {
    if (!d.in_frame) return;
    pktveil_session_reset(d.session);
    pktveil_session_after_dissect(d.session, d.cum_bytes);
    d.in_frame = false;
}

}  // namespace

void pktveil_scratch_dissector_deleter::operator()(pktveil_scratch_dissector* d) const {
    if (d == nullptr) return;
    finish_frame(*d);
    d->session.dissection.reset();
    delete d;
}

pktveil_scratch_dissector_ptr pktveil_scratch_dissector_new(pktveil_link_type link) {
    if (!pktveil_engine_started()) return nullptr;
    pktveil_scratch_dissector_ptr d(new pktveil_scratch_dissector);
    d->encap = link == pktveil_link_type::raw_ip ? WTAP_ENCAP_RAW_IP : WTAP_ENCAP_ETHERNET;
    d->session.file_type = wtap_pcapng_file_type_subtype();
    d->rec = pktveil_record_new();
    if (!pktveil_session_new_epan(d->session) || !pktveil_session_new_dissection(d->session)) return nullptr;
    return d;
}

bool pktveil_scratch_dissect(pktveil_scratch_dissector& d, std::span<const std::uint8_t> bytes,
                             std::span<const int> prime_ids) {
    finish_frame(d);
    pktveil_record& r = *d.rec;
    const auto len = static_cast<guint32>(bytes.size());
    wtap_rec_reset(&r.rec);
    ws_buffer_assure_space(&r.buf, len > 0 ? len : 1);
    if (len > 0) std::memcpy(ws_buffer_start_ptr(&r.buf), bytes.data(), len);
    d.frame += 1;
    r.rec.rec_type = REC_TYPE_PACKET;
    r.rec.presence_flags = WTAP_HAS_TS | WTAP_HAS_CAP_LEN;
    r.rec.ts.secs = static_cast<time_t>(d.frame);   // one second apart
    r.rec.ts.nsecs = 0;
    r.rec.tsprec = WTAP_TSPREC_USEC;
    r.rec.rec_header.packet_header.caplen = len;
    r.rec.rec_header.packet_header.len = len;
    r.rec.rec_header.packet_header.pkt_encap = d.encap;
    pktveil_session_prime(d.session, prime_ids);
    if (!pktveil_session_dissect(d.session, r, d.frame, 0, d.cum_bytes)) return false;
    d.in_frame = true;
    return true;
}

epan_dissect* pktveil_scratch_dissection(pktveil_scratch_dissector& d) {
    return pktveil_session_dissection(d.session);
}

_proto_node* pktveil_scratch_tree(pktveil_scratch_dissector& d) { return pktveil_session_tree(d.session); }

tvbuff* pktveil_scratch_frame_tvb(pktveil_scratch_dissector& d) { return pktveil_session_frame_tvb(d.session); }

std::span<std::uint8_t> pktveil_scratch_bytes(pktveil_scratch_dissector& d) { return pktveil_record_bytes(*d.rec); }

std::uint32_t pktveil_scratch_frame_number(const pktveil_scratch_dissector& d) { return d.frame; }
