// Dissection of the input's records in file order, with the frame data the engine expects a capture
// program to keep and the packet-block reference dance around the engine's own block handling.

#include "platform/session.h"

#include "platform/capture_internal.h"
#include "platform/provider_internal.h"

#include <epan/epan_dissect.h>
#include <epan/tvbuff.h>

#include <algorithm>
#include <cstdint>
#include <vector>

struct pktveil_dissection_state {
    packet_provider_data provider{};
    epan_t* epan = nullptr;
    epan_dissect_t* edt = nullptr;
    frame_data fd{};            // frame being dissected
    bool in_tree = false;       // between dissect and reset
    bool fd_live = false;       // between dissect and after-dissect
    frame_data ref_frame_slot{};
    frame_data prev_dis_slot{};
    frame_data prev_cap_slot{};
    nstime_t elapsed{};
    pktveil_record* rec = nullptr;   // record under dissection
    wtap_block_t held_block = nullptr;
    GArray* prime_ids = nullptr;      // reused for every frame: priming does not outlive a reset
    std::vector<int> prime_source;    // the ids prime_ids was filled from
    bool primed = false;              // the frames prime prime_ids (the last list given was not empty)
    // Per field id: the primed id whose priming gives the field its full-prime reference mark (the
    // field itself when primed, one primed child for a parent that is not), 0 for none.
    std::vector<int> reprime_with;
    std::vector<int> cleared;         // fields whose marks the coming reset clears
    std::uint64_t serial = 0;         // tells dissection states apart for the ownership below
    // The second frame sequence (pktveil_session_dissect_aside): context and frame times of its own.
    epan_dissect_t* aside_edt = nullptr;
    frame_data aside_ref_slot{};
    frame_data aside_prev_slot{};
    const frame_data* aside_ref = nullptr;
    frame_data* aside_prev = nullptr;
    nstime_t aside_elapsed{};
    guint32 aside_cum_bytes = 0;
};

namespace {

// Reference marks live in the engine's field registry, shared by every dissection context. The state
// named here primed all of its ids and has since restored whatever its own resets cleared; any other
// reset may clear marks behind its back, and then the next frame primes the whole list again.
std::uint64_t g_next_serial = 0;
std::uint64_t g_marks_owner = 0;

// A reset unmarks each field the tree indexed (and its parent): note them while the tree is there.
void note_cleared_marks(pktveil_dissection_state& s) {
    s.cleared.clear();
    GHashTable* indexed = s.edt->tree != nullptr ? PTREE_DATA(s.edt->tree)->interesting_hfids : nullptr;
    if (indexed == nullptr) return;
    GHashTableIter it;
    gpointer key = nullptr;
    g_hash_table_iter_init(&it, indexed);
    while (g_hash_table_iter_next(&it, &key, nullptr)) s.cleared.push_back(GPOINTER_TO_INT(key));
}

void reprime(pktveil_dissection_state& s, int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= s.reprime_with.size()) return;
    const int with = s.reprime_with[static_cast<std::size_t>(id)];
    if (with != 0) epan_dissect_prime_with_hfid(s.edt, with);
}

// Priming the noted fields and their parents again gives every mark its full-prime value: priming
// only raises marks, and these are the only marks a reset lowers.
void restore_cleared_marks(pktveil_dissection_state& s) {
    for (int id : s.cleared) {
        reprime(s, id);
        reprime(s, proto_registrar_get_parent(id));
    }
    s.cleared.clear();
}

// Which id restores each primed field and each parent of one.
void plan_repriming(pktveil_dissection_state& s) {
    std::vector<int>& with = s.reprime_with;
    with.clear();
    const auto slot = [&with](int id) -> int& {
        const auto i = static_cast<std::size_t>(id);
        if (i >= with.size()) with.resize(i + 1, 0);
        return with[i];
    };
    for (guint i = 0; i < s.prime_ids->len; ++i) {
        const int id = g_array_index(s.prime_ids, int, i);
        slot(id) = id;
    }
    for (guint i = 0; i < s.prime_ids->len; ++i) {
        const int id = g_array_index(s.prime_ids, int, i);
        const int parent = proto_registrar_get_parent(id);
        if (parent >= 0 && slot(parent) == 0) slot(parent) = id;
    }
}

// The engine drops the record's block reference at the end of the run and the reset drops whatever
// block the record then holds: keep our own reference across both and give it back afterwards.
void reset_state(pktveil_dissection_state& s) {
    if (!s.in_tree) return;
    const bool owner = g_marks_owner == s.serial;
    if (owner) note_cleared_marks(s);
    epan_dissect_reset(s.edt);
    if (owner)
        restore_cleared_marks(s);
    else
        g_marks_owner = 0;
    s.in_tree = false;
    if (s.rec != nullptr) {
        if (s.rec->rec.block == nullptr)
            s.rec->rec.block = s.held_block;
        else if (s.held_block != nullptr)
            wtap_block_unref(s.held_block);   // someone gave the record a new block meanwhile
    } else if (s.held_block != nullptr) {
        wtap_block_unref(s.held_block);
    }
    s.held_block = nullptr;
    s.rec = nullptr;
}

void finish_frame(pktveil_dissection_state& s) {
    if (!s.fd_live) return;
    frame_data_destroy(&s.fd);
    s.fd_live = false;
}

// Starts frame `frame_number` as the live frame: the previous frame's block returned, its frame data
// set up before dissection, and a reference frame that is this one kept in a slot of its own.
void begin_frame(pktveil_dissection_state& s, pktveil_record& rec, std::uint32_t frame_number,
                 std::int64_t data_offset, std::uint32_t cum_bytes) {
    reset_state(s);   // a caller that skipped the reset still gets its block back
    finish_frame(s);
    frame_data_init(&s.fd, frame_number, &rec.rec, data_offset, cum_bytes);
    s.fd_live = true;
    frame_data_set_before_dissect(&s.fd, &s.elapsed, &s.provider.ref, s.provider.prev_dis);
    if (s.provider.ref == &s.fd) {
        s.ref_frame_slot = s.fd;
        s.ref_frame_slot.pfd = nullptr;   // per-frame data stays with the live frame
        s.provider.ref = &s.ref_frame_slot;
    }
}

}  // namespace

void pktveil_dissection_state_deleter::operator()(pktveil_dissection_state* s) const {
    if (s == nullptr) return;
    if (s->edt != nullptr) {
        reset_state(*s);
        epan_dissect_free(s->edt);
    }
    if (s->aside_edt != nullptr) epan_dissect_free(s->aside_edt);
    finish_frame(*s);
    if (s->held_block != nullptr) wtap_block_unref(s->held_block);
    if (s->prime_ids != nullptr) g_array_free(s->prime_ids, TRUE);
    if (g_marks_owner == s->serial) g_marks_owner = 0;
    if (s->epan != nullptr) epan_free(s->epan);
    delete s;
}

bool pktveil_session_open_input(pktveil_platform_session& session, const char* path, int& err,
                                std::string& err_info) {
    session.dissection.reset();
    session.reader = pktveil_reader_open(path, err, err_info);
    if (!session.reader) return false;
    session.file_type = pktveil_reader_file_type(*session.reader);
    session.snapshot_length = pktveil_reader_snapshot_length(*session.reader);
    return true;
}

bool pktveil_session_new_epan(pktveil_platform_session& session) {
    if (!pktveil_engine_started()) return false;
    session.dissection.reset();
    std::unique_ptr<pktveil_dissection_state, pktveil_dissection_state_deleter> s(new pktveil_dissection_state);
    s->provider.wth = session.reader ? session.reader->wth : nullptr;
    nstime_set_zero(&s->elapsed);
    s->serial = ++g_next_serial;
    s->epan = epan_new(&s->provider, pktveil_provider_funcs());
    if (s->epan == nullptr) return false;
    session.dissection = std::move(s);
    return true;
}

bool pktveil_session_new_dissection(pktveil_platform_session& session, bool visible_tree) {
    pktveil_dissection_state* s = session.dissection.get();
    if (s == nullptr || s->epan == nullptr) return false;
    if (s->edt != nullptr) return true;
    s->edt = epan_dissect_new(s->epan, TRUE, visible_tree ? TRUE : FALSE);
    return s->edt != nullptr;
}

void pktveil_session_free_dissection(pktveil_platform_session& session) { session.dissection.reset(); }

void pktveil_session_prime(pktveil_platform_session& session, std::span<const int> prime_ids) {
    pktveil_dissection_state* s = session.dissection.get();
    if (s == nullptr) return;
    s->primed = !prime_ids.empty();
    if (!s->primed) return;
    if (s->prime_ids != nullptr &&
        std::equal(prime_ids.begin(), prime_ids.end(), s->prime_source.begin(), s->prime_source.end())) {
        return;
    }
    if (s->prime_ids == nullptr)
        s->prime_ids = g_array_sized_new(FALSE, FALSE, sizeof(int), static_cast<guint>(prime_ids.size()));
    g_array_set_size(s->prime_ids, 0);
    for (int id : prime_ids)
        if (id >= 1) g_array_append_val(s->prime_ids, id);
    s->prime_source.assign(prime_ids.begin(), prime_ids.end());
    plan_repriming(*s);
    g_marks_owner = 0;   // the new list is primed whole on the next frame
}

bool pktveil_session_dissect(pktveil_platform_session& session, pktveil_record& rec, std::uint32_t frame_number,
                             std::int64_t data_offset, std::uint32_t cum_bytes) {
    pktveil_dissection_state* s = session.dissection.get();
    if (s == nullptr || s->edt == nullptr || !pktveil_record_is_packet(rec)) return false;
    begin_frame(*s, rec, frame_number, data_offset, cum_bytes);

    if (s->primed) {
        // The whole list once; after that each reset restores what it cleared.
        if (g_marks_owner != s->serial) {
            epan_dissect_prime_with_hfid_array(s->edt, s->prime_ids);
            g_marks_owner = s->serial;
        }
    } else if (g_marks_owner == s->serial) {
        g_marks_owner = 0;   // nothing to keep restored for this frame
    }

    s->rec = &rec;
    s->held_block = rec.rec.block != nullptr ? wtap_block_ref(rec.rec.block) : nullptr;
    const std::uint32_t caplen = pktveil_record_caplen(rec);
    const std::span<std::uint8_t> bytes = pktveil_record_bytes(rec);
    const auto len = static_cast<guint>(bytes.size() < caplen ? bytes.size() : caplen);
    // Freed by the reset together with every tvb the dissectors chain to it.
    tvbuff_t* tvb = tvb_new_real_data(bytes.data(), len, static_cast<gint>(len));
    s->in_tree = true;
    epan_dissect_run(s->edt, session.file_type, &rec.rec, tvb, &s->fd, nullptr);
    return true;
}

void pktveil_session_reset(pktveil_platform_session& session) {
    if (session.dissection) reset_state(*session.dissection);
}

void pktveil_session_after_dissect(pktveil_platform_session& session, std::uint32_t& cum_bytes) {
    pktveil_dissection_state* s = session.dissection.get();
    if (s == nullptr || !s->fd_live) return;
    frame_data_set_after_dissect(&s->fd, &cum_bytes);
    s->prev_dis_slot = s->fd;
    s->prev_cap_slot = s->fd;
    s->prev_dis_slot.pfd = nullptr;   // freed with the live frame below
    s->prev_cap_slot.pfd = nullptr;
    s->provider.prev_dis = &s->prev_dis_slot;
    s->provider.prev_cap = &s->prev_cap_slot;
    finish_frame(*s);
}

void pktveil_session_skip_frame(pktveil_platform_session& session, pktveil_record& rec, std::uint32_t frame_number,
                                std::int64_t data_offset, std::uint32_t& cum_bytes) {
    pktveil_dissection_state* s = session.dissection.get();
    if (s == nullptr || !pktveil_record_is_packet(rec)) return;
    begin_frame(*s, rec, frame_number, data_offset, cum_bytes);
    pktveil_session_after_dissect(session, cum_bytes);
}

epan_dissect* pktveil_session_dissection(pktveil_platform_session& session) {
    pktveil_dissection_state* s = session.dissection.get();
    return s != nullptr && s->in_tree ? s->edt : nullptr;
}

_proto_node* pktveil_session_tree(pktveil_platform_session& session) {
    return pktveil_dissection_tree(pktveil_session_dissection(session));
}

tvbuff* pktveil_session_frame_tvb(pktveil_platform_session& session) {
    return pktveil_dissection_frame_tvb(pktveil_session_dissection(session));
}

bool pktveil_session_dissect_aside(pktveil_platform_session& session, pktveil_record& rec, std::uint32_t frame_number,
                                   pktveil_aside_visit_fn fn, void* ctx) {
    pktveil_dissection_state* s = session.dissection.get();
    if (s == nullptr || s->epan == nullptr || !pktveil_record_is_packet(rec)) return false;
    if (s->aside_edt == nullptr) {
        s->aside_edt = epan_dissect_new(s->epan, TRUE, TRUE);
        if (s->aside_edt == nullptr) return false;
    }
    // The engine asks the provider for the times of the reference and previous frames: during this
    // frame it sees the aside sequence's, and the session's own afterwards.
    const frame_data* const own_ref = s->provider.ref;
    frame_data* const own_prev_dis = s->provider.prev_dis;
    frame_data* const own_prev_cap = s->provider.prev_cap;
    s->provider.ref = s->aside_ref;
    s->provider.prev_dis = s->aside_prev;
    s->provider.prev_cap = s->aside_prev;

    frame_data fd{};
    frame_data_init(&fd, frame_number, &rec.rec, 0, s->aside_cum_bytes);
    frame_data_set_before_dissect(&fd, &s->aside_elapsed, &s->provider.ref, s->provider.prev_dis);
    if (s->provider.ref == &fd) {
        s->aside_ref_slot = fd;
        s->aside_ref_slot.pfd = nullptr;
        s->provider.ref = &s->aside_ref_slot;
    }
    // Same block handling as the session's own frames: the run drops the record's reference.
    wtap_block_t held = rec.rec.block != nullptr ? wtap_block_ref(rec.rec.block) : nullptr;
    const std::uint32_t caplen = pktveil_record_caplen(rec);
    const std::span<std::uint8_t> bytes = pktveil_record_bytes(rec);
    const auto len = static_cast<guint>(bytes.size() < caplen ? bytes.size() : caplen);
    // Reported as long as on the wire, as a reader of the file sees it: a sliced packet reads as cut
    // short, not as malformed.
    const std::uint32_t wire = std::max<std::uint32_t>(pktveil_record_wire_len(rec), len);
    tvbuff_t* tvb = tvb_new_real_data(bytes.data(), len, static_cast<gint>(std::min<std::uint32_t>(wire, G_MAXINT)));
    epan_dissect_run(s->aside_edt, session.file_type, &rec.rec, tvb, &fd, nullptr);
    fn(s->aside_edt, ctx);
    epan_dissect_reset(s->aside_edt);
    // That reset cleared the reference marks of whatever it indexed: the session's own next frame
    // primes its whole list again.
    g_marks_owner = 0;
    if (rec.rec.block == nullptr)
        rec.rec.block = held;
    else if (held != nullptr)
        wtap_block_unref(held);

    frame_data_set_after_dissect(&fd, &s->aside_cum_bytes);
    s->aside_prev_slot = fd;
    s->aside_prev_slot.pfd = nullptr;
    s->aside_prev = &s->aside_prev_slot;
    s->aside_ref = s->provider.ref;
    frame_data_destroy(&fd);
    s->provider.ref = own_ref;
    s->provider.prev_dis = own_prev_dis;
    s->provider.prev_cap = own_prev_cap;
    return true;
}
