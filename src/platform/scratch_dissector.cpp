// Dissection of byte arrays outside any capture file, for unit tests of the modules that read trees.

#include <cstring>
#include <vector>

#include "platform/engine.h"
#include "platform/provider_internal.h"

#include <epan/epan_dissect.h>
#include <epan/proto.h>
#include <epan/tvbuff.h>

struct pktveil_scratch_dissector {
    packet_provider_data provider{};
    epan_t* session = nullptr;
    epan_dissect_t* edt = nullptr;
    int encap = WTAP_ENCAP_ETHERNET;
    wtap_rec rec{};
    std::vector<std::uint8_t> bytes;
    frame_data fd{};
    bool fd_live = false;    // fd belongs to the tree currently held by edt
    frame_data ref_slot{};
    frame_data prev_slot{};
    nstime_t elapsed{};
    std::uint32_t frame = 0;
    std::uint32_t cum_bytes = 0;
};

namespace {

// Drops the previous tree (which frees its frame tvb) and keeps its frame data as "previous".
void finish_frame(pktveil_scratch_dissector& d) {
    if (!d.fd_live) return;
    epan_dissect_reset(d.edt);
    frame_data_set_after_dissect(&d.fd, &d.cum_bytes);
    d.prev_slot = d.fd;
    d.prev_slot.pfd = nullptr;   // freed with the live frame below
    d.provider.prev_dis = &d.prev_slot;
    d.provider.prev_cap = &d.prev_slot;
    frame_data_destroy(&d.fd);
    d.fd_live = false;
}

}  // namespace

void pktveil_scratch_dissector_deleter::operator()(pktveil_scratch_dissector* d) const {
    if (d == nullptr) return;
    if (d->edt != nullptr) epan_dissect_free(d->edt);
    if (d->fd_live) frame_data_destroy(&d->fd);
    if (d->session != nullptr) epan_free(d->session);
    wtap_rec_cleanup(&d->rec);
    delete d;
}

pktveil_scratch_dissector_ptr pktveil_scratch_dissector_new(pktveil_link_type link) {
    if (!pktveil_engine_started()) return nullptr;
    pktveil_scratch_dissector_ptr d(new pktveil_scratch_dissector);
    d->encap = link == pktveil_link_type::raw_ip ? WTAP_ENCAP_RAW_IP : WTAP_ENCAP_ETHERNET;
    wtap_rec_init(&d->rec);
    nstime_set_zero(&d->elapsed);
    d->session = epan_new(&d->provider, pktveil_provider_funcs());
    if (d->session == nullptr) return nullptr;
    d->edt = epan_dissect_new(d->session, TRUE, TRUE);
    if (d->edt == nullptr) return nullptr;
    return d;
}

bool pktveil_scratch_dissect(pktveil_scratch_dissector& d, std::span<const std::uint8_t> bytes,
                             std::span<const int> prime_ids) {
    if (d.edt == nullptr) return false;
    finish_frame(d);
    d.bytes.assign(bytes.begin(), bytes.end());
    const auto len = static_cast<guint32>(d.bytes.size());
    d.frame += 1;

    wtap_rec_reset(&d.rec);
    d.rec.rec_type = REC_TYPE_PACKET;
    d.rec.presence_flags = WTAP_HAS_TS | WTAP_HAS_CAP_LEN;
    d.rec.ts.secs = static_cast<time_t>(d.frame);
    d.rec.ts.nsecs = 0;
    d.rec.tsprec = WTAP_TSPREC_USEC;
    d.rec.rec_header.packet_header.caplen = len;
    d.rec.rec_header.packet_header.len = len;
    d.rec.rec_header.packet_header.pkt_encap = d.encap;

    frame_data_init(&d.fd, d.frame, &d.rec, 0, d.cum_bytes);
    frame_data_set_before_dissect(&d.fd, &d.elapsed, &d.provider.ref, d.provider.prev_dis);
    if (d.provider.ref == &d.fd) {
        d.ref_slot = d.fd;
        d.ref_slot.pfd = nullptr;
        d.provider.ref = &d.ref_slot;
    }
    d.fd_live = true;

    if (!prime_ids.empty()) {
        GArray* ids = g_array_sized_new(FALSE, FALSE, sizeof(int), static_cast<guint>(prime_ids.size()));
        for (int id : prime_ids)
            if (id >= 1) g_array_append_val(ids, id);
        epan_dissect_prime_with_hfid_array(d.edt, ids);
        g_array_free(ids, TRUE);
    }
    // The engine catches its own exceptions inside the run; the frame tvb is freed by the next reset.
    tvbuff_t* tvb = tvb_new_real_data(d.bytes.data(), len, static_cast<gint>(len));
    epan_dissect_run(d.edt, wtap_pcapng_file_type_subtype(), &d.rec, tvb, &d.fd, nullptr);
    return true;
}

epan_dissect* pktveil_scratch_dissection(pktveil_scratch_dissector& d) { return d.fd_live ? d.edt : nullptr; }

_proto_node* pktveil_scratch_tree(pktveil_scratch_dissector& d) {
    return d.fd_live ? pktveil_dissection_tree(d.edt) : nullptr;
}

tvbuff* pktveil_scratch_frame_tvb(pktveil_scratch_dissector& d) {
    return d.fd_live ? pktveil_dissection_frame_tvb(d.edt) : nullptr;
}

std::span<std::uint8_t> pktveil_scratch_bytes(pktveil_scratch_dissector& d) { return d.bytes; }

std::uint32_t pktveil_scratch_frame_number(const pktveil_scratch_dissector& d) { return d.frame; }
