/*
 * Turns the engine's field records into plain pktveil_field_view values and reads bytes, numbers
 * and text back through them. The visitors by field id and over the whole tree, like the node
 * walk, reach records that pktveil_field_view_of then copies into a view, mapping the engine's
 * type on the way. A synthetic view has no record behind it, so its bytes can be read but a typed
 * value cannot. Nothing is cached here: views and nodes point into the dissection passed in, which
 * has to be neither reset nor freed while they are in use. Lookups by id rest on ids primed before
 * the packet was dissected.
 */
#include "platform/field_tree.h"

#include <epan/epan_dissect.h>
#include <epan/packet.h>
#include <epan/proto.h>
#include <epan/tvbuff.h>
#include <wireshark.h>

#include <algorithm>
#include <cstring>

namespace {

// Folds the three zero-terminated variants into one view type. Engine types without a case here,
// such as booleans and signed integers, become PKTVEIL_FT_OTHER; a view keeps the exact number in
// engine_type for callers that must tell them apart.
pktveil_field_type map_engine_type(int ft) {
    switch (ft) {
        case FT_NONE:
            return PKTVEIL_FT_NONE;
        case FT_PROTOCOL:
            return PKTVEIL_FT_PROTOCOL;
        case FT_ETHER:
            return PKTVEIL_FT_ETHER;
        case FT_IPv4:
            return PKTVEIL_FT_IPv4;
        case FT_IPv6:
            return PKTVEIL_FT_IPv6;
        case FT_CHAR:
            return PKTVEIL_FT_CHAR;
        case FT_UINT8:
            return PKTVEIL_FT_UINT8;
        case FT_UINT16:
            return PKTVEIL_FT_UINT16;
        case FT_UINT24:
            return PKTVEIL_FT_UINT24;
        case FT_UINT32:
            return PKTVEIL_FT_UINT32;
        case FT_UINT40:
            return PKTVEIL_FT_UINT40;
        case FT_UINT48:
            return PKTVEIL_FT_UINT48;
        case FT_UINT56:
            return PKTVEIL_FT_UINT56;
        case FT_UINT64:
            return PKTVEIL_FT_UINT64;
        case FT_FRAMENUM:
            return PKTVEIL_FT_FRAMENUM;
        case FT_STRING:
            return PKTVEIL_FT_STRING;
        case FT_STRINGZ:
        case FT_STRINGZPAD:
        case FT_STRINGZTRUNC:
            return PKTVEIL_FT_STRINGZ;
        case FT_UINT_STRING:
            return PKTVEIL_FT_UINT_STRING;
        case FT_BYTES:
            return PKTVEIL_FT_BYTES;
        case FT_UINT_BYTES:
            return PKTVEIL_FT_UINT_BYTES;
        default:
            return PKTVEIL_FT_OTHER;
    }
}

tvbuff_t* top_source_of(const epan_dissect* edt) { return edt != nullptr ? edt->tvb : nullptr; }

// Null for a synthetic view. Otherwise the result points into the engine's own record, so it must
// not be freed and lives no longer than that record.
fvalue_t* value_of(const pktveil_field_view& f) {
    // The engine's value getters take non-const pointers but do not change the value.
    return f.info != nullptr ? const_cast<fvalue_t*>(&f.info->value) : nullptr;
}

// The string buffer of a field of one of the engine's string types, else null.
const wmem_strbuf_t* string_value_of(const pktveil_field_view& f) {
    // Needs a view with a record, because the type is asked of the value itself;
    // pktveil_field_display_text makes sure of that with pktveil_field_has_value before it calls.
    fvalue_t* fv = value_of(f);
    switch (fvalue_type_ftenum(fv)) {
        case FT_STRING:
        case FT_STRINGZ:
        case FT_UINT_STRING:
        case FT_STRINGZPAD:
        case FT_STRINGZTRUNC:
            return fvalue_get_strbuf(fv);
        default:
            return nullptr;
    }
}

// Bounds of [start + offset, + n) inside the source, checked before any tvb read (tvb reads throw).
bool source_has(const pktveil_field_view& f, std::size_t offset, std::size_t n) {
    // A negative start would turn into a huge offset in the unsigned arithmetic below, so it is
    // refused first.
    if (f.source == nullptr || f.start < 0) return false;
    const std::uint64_t have = tvb_captured_length(f.source);
    const std::uint64_t from = static_cast<std::uint64_t>(f.start) + offset;
    // Comparing n with the remainder keeps from + n from being computed, so a large n cannot wrap
    // around. With 60 captured bytes, start 54 and offset 4, from is 58: n = 2 fits and n = 3 does
    // not. from == have passes for n = 0 alone.
    return from <= have && n <= have - from;
}

// What one walk hands to each callback: edt supplies the top-level source of the views, ctx goes
// through untouched.
struct visit_state {
    const epan_dissect* edt;
    pktveil_field_visit_fn fn;
    void* ctx;
};

// Shared loop of both visitors. Each view is a temporary that ends with the callback's call, so a
// callback that wants to keep one must copy it. The array stays the caller's to free or leave
// alone.
void visit_array(GPtrArray* arr, const visit_state& st) {
    if (arr == nullptr) return;
    for (guint i = 0; i < arr->len; ++i) {
        const auto* fi = static_cast<const field_info*>(g_ptr_array_index(arr, i));
        if (fi == nullptr) continue;
        if (!st.fn(pktveil_field_view_of(fi, st.edt), st.ctx)) return;
    }
}

}  // namespace

bool pktveil_field_type_is_address(pktveil_field_type t) {
    return t == PKTVEIL_FT_IPv4 || t == PKTVEIL_FT_IPv6 || t == PKTVEIL_FT_ETHER;
}

bool pktveil_field_type_is_text(pktveil_field_type t) {
    return t == PKTVEIL_FT_STRING || t == PKTVEIL_FT_STRINGZ || t == PKTVEIL_FT_UINT_STRING;
}

bool pktveil_field_type_is_bytes(pktveil_field_type t) {
    return t == PKTVEIL_FT_BYTES || t == PKTVEIL_FT_UINT_BYTES;
}

bool pktveil_field_type_is_uint(pktveil_field_type t) {
    // The range test depends on the enum keeping PKTVEIL_FT_CHAR to PKTVEIL_FT_UINT64 together and
    // free of other kinds; a type inserted between them would count as unsigned.
    return (t >= PKTVEIL_FT_CHAR && t <= PKTVEIL_FT_UINT64) || t == PKTVEIL_FT_FRAMENUM;
}

// Tests the engine's number because the mapped type is PKTVEIL_FT_OTHER for booleans. A synthetic
// view of a registered flag field passes too, since its engine_type comes from the header; the
// default -1 does not.
bool pktveil_field_is_boolean(const pktveil_field_view& f) { return f.engine_type == FT_BOOLEAN; }

// Names the mapped type, not the engine's: a field the engine holds as FT_STRINGZPAD is reported
// as FT_STRINGZ.
const char* pktveil_field_type_name(pktveil_field_type t) {
    switch (t) {
        case PKTVEIL_FT_PROTOCOL:
            return "FT_PROTOCOL";
        case PKTVEIL_FT_ETHER:
            return "FT_ETHER";
        case PKTVEIL_FT_IPv4:
            return "FT_IPv4";
        case PKTVEIL_FT_IPv6:
            return "FT_IPv6";
        case PKTVEIL_FT_CHAR:
            return "FT_CHAR";
        case PKTVEIL_FT_UINT8:
            return "FT_UINT8";
        case PKTVEIL_FT_UINT16:
            return "FT_UINT16";
        case PKTVEIL_FT_UINT24:
            return "FT_UINT24";
        case PKTVEIL_FT_UINT32:
            return "FT_UINT32";
        case PKTVEIL_FT_UINT40:
            return "FT_UINT40";
        case PKTVEIL_FT_UINT48:
            return "FT_UINT48";
        case PKTVEIL_FT_UINT56:
            return "FT_UINT56";
        case PKTVEIL_FT_UINT64:
            return "FT_UINT64";
        case PKTVEIL_FT_FRAMENUM:
            return "FT_FRAMENUM";
        case PKTVEIL_FT_STRING:
            return "FT_STRING";
        case PKTVEIL_FT_STRINGZ:
            return "FT_STRINGZ";
        case PKTVEIL_FT_UINT_STRING:
            return "FT_UINT_STRING";
        case PKTVEIL_FT_BYTES:
            return "FT_BYTES";
        case PKTVEIL_FT_UINT_BYTES:
            return "FT_UINT_BYTES";
        case PKTVEIL_FT_OTHER:
            return "FT_OTHER";
        default:
            return "FT_NONE";
    }
}

bool pktveil_field_in_secondary_source(const pktveil_field_view& f) {
    // Compares the source pointers, not their contents. An unknown source on either side gives
    // false, so false does not prove that the field lies in the frame.
    return f.source != nullptr && f.top_source != nullptr && f.source != f.top_source;
}

pktveil_field_view pktveil_field_view_of(const field_info* fi, const epan_dissect* edt) {
    pktveil_field_view v;
    // Set before the null check, so that even a view without a record knows the frame's source.
    v.top_source = top_source_of(edt);
    if (fi == nullptr) return v;
    v.info = fi;
    v.start = fi->start;
    v.length = fi->length;
    v.source = fi->ds_tvb;
    v.hidden = (fi->flags & FI_HIDDEN) != 0;
    v.generated = (fi->flags & FI_GENERATED) != 0;
    // Without a header the view keeps its position and flags but stays at id -1 and
    // PKTVEIL_FT_NONE, which the value readers below refuse.
    if (fi->hfinfo != nullptr) {
        v.abbrev = fi->hfinfo->abbrev;
        v.id = fi->hfinfo->id;
        v.engine_type = static_cast<int>(fi->hfinfo->type);
        v.type = map_engine_type(v.engine_type);
    }
    return v;
}

// Start and length are stored as given; the bounds are checked when bytes are copied. info stays
// null even for a registered name, which is how the readers recognize a synthetic view.
pktveil_field_view pktveil_field_view_synthetic(const epan_dissect* edt, const char* abbrev,
                                                pktveil_field_type fallback_type, int start, int length) {
    pktveil_field_view v;
    v.top_source = top_source_of(edt);
    v.source = v.top_source;
    v.start = start;
    v.length = length;
    v.abbrev = abbrev;
    v.type = fallback_type;
    header_field_info* hf = abbrev != nullptr ? proto_registrar_get_byname(abbrev) : nullptr;
    // A registered header wins over the caller's type: "ip.src" passed with PKTVEIL_FT_BYTES as
    // fallback still becomes PKTVEIL_FT_IPv4. The abbreviation then points to the engine's string
    // instead of the caller's.
    if (hf != nullptr) {
        v.abbrev = hf->abbrev;
        v.id = hf->id;
        v.engine_type = static_cast<int>(hf->type);
        v.type = map_engine_type(v.engine_type);
    }
    return v;
}

std::uint32_t pktveil_field_source_length(const pktveil_field_view& f) {
    return f.source != nullptr ? tvb_captured_length(f.source) : 0;
}

int pktveil_field_source_raw_offset(const pktveil_field_view& f) {
    return f.source != nullptr ? tvb_raw_offset(f.source) : -1;
}

bool pktveil_field_copy_source_bytes(const pktveil_field_view& f, std::size_t offset,
                                     std::span<std::uint8_t> out) {
    // An empty request copies nothing but still reports whether the position exists, the end of
    // the source included.
    if (out.empty()) return source_has(f, offset, 0);
    if (!source_has(f, offset, out.size())) return false;
    tvb_memcpy(f.source, out.data(), static_cast<gint>(f.start + offset), out.size());
    return true;
}

bool pktveil_field_uint_value(const pktveil_field_view& f, std::uint64_t* out) {
    fvalue_t* fv = value_of(f);
    if (fv == nullptr || f.info->hfinfo == nullptr) return false;
    // The getter has to fit the way the engine stores the value: up to 32 bits and frame numbers
    // in one form, 40 to 64 bits in another. The choice follows the view's type, so a caller that
    // re-aims a view must leave type and info in step. When false is returned, *out is unchanged.
    switch (f.type) {
        case PKTVEIL_FT_CHAR:
        case PKTVEIL_FT_UINT8:
        case PKTVEIL_FT_UINT16:
        case PKTVEIL_FT_UINT24:
        case PKTVEIL_FT_UINT32:
        case PKTVEIL_FT_FRAMENUM:
            *out = fvalue_get_uinteger(fv);
            return true;
        case PKTVEIL_FT_UINT40:
        case PKTVEIL_FT_UINT48:
        case PKTVEIL_FT_UINT56:
        case PKTVEIL_FT_UINT64:
            *out = fvalue_get_uinteger64(fv);
            return true;
        default:
            return false;
    }
}

bool pktveil_field_has_value(const pktveil_field_view& f) {
    // Also true for protocols and PKTVEIL_FT_OTHER, which may have display text though
    // pktveil_field_uint_value refuses them.
    return f.info != nullptr && f.info->hfinfo != nullptr && f.type != PKTVEIL_FT_NONE;
}

bool pktveil_field_display_text(const pktveil_field_view& f, std::string* out) {
    // Cleared first, so a false return never leaves text from an earlier field.
    out->clear();
    if (f.info == nullptr) {
        // Synthetic fields carry no typed value: a text field shows its bytes.
        if (!pktveil_field_type_is_text(f.type) || f.length <= 0) return false;
        // Sized before the copy, which writes straight into the string; if the source is too short
        // the string is emptied again.
        out->resize(static_cast<std::size_t>(f.length));
        if (!pktveil_field_copy_source_bytes(
                f, 0, {reinterpret_cast<std::uint8_t*>(out->data()), static_cast<std::size_t>(f.length)})) {
            out->clear();
            return false;
        }
        return true;
    }
    if (!pktveil_field_has_value(f)) return false;
    if (const wmem_strbuf_t* str = string_value_of(f); str != nullptr && wmem_strbuf_get_str(str) != nullptr) {
        // The display form of a string escapes only NUL bytes; without one it is the string itself,
        // taken here without the engine's allocation and copy.
        const std::string_view value(wmem_strbuf_get_str(str), wmem_strbuf_get_len(str));
        if (value.find('\0') == std::string_view::npos) {
            out->assign(value);
            return true;
        }
    }
    // Reached by non-string values and by strings with an embedded NUL. The null scope ties the
    // text to no memory pool, hence the wmem_free once it is copied.
    char* text = fvalue_to_string_repr(nullptr, &f.info->value, FTREPR_DISPLAY, f.info->hfinfo->display);
    if (text == nullptr) return false;
    out->assign(text);
    wmem_free(nullptr, text);
    return true;
}

void pktveil_tree_visit_field_id(const epan_dissect* edt, int field_id, pktveil_field_visit_fn fn,
                                 void* ctx) {
    // An id of -1, as a view of an unregistered name has, ends here without any visit. The array
    // found below belongs to the tree and must not be freed.
    if (edt == nullptr || edt->tree == nullptr || field_id < 0) return;
    visit_array(proto_get_finfo_ptr_array(edt->tree, field_id), visit_state{edt, fn, ctx});
}

void pktveil_tree_visit_all(const epan_dissect* edt, pktveil_field_visit_fn fn, void* ctx) {
    if (edt == nullptr || edt->tree == nullptr) return;
    GPtrArray* all = proto_all_finfos(edt->tree);
    visit_array(all, visit_state{edt, fn, ctx});
    // Unlike the array for a single id, this one was built for the caller. Freeing it releases the
    // array and its pointers; the records stay with the tree.
    if (all != nullptr) g_ptr_array_free(all, TRUE);
}

std::vector<int> pktveil_registered_address_field_ids() {
    std::vector<int> ids;
    void* proto_cookie = nullptr;
    for (int proto = proto_get_first_protocol(&proto_cookie); proto != -1;
         proto = proto_get_next_protocol(&proto_cookie)) {
        // The field cookie starts afresh for each protocol, while the protocol cookie must survive
        // the whole outer loop.
        void* field_cookie = nullptr;
        for (header_field_info* hf = proto_get_first_protocol_field(proto, &field_cookie); hf != nullptr;
             hf = proto_get_next_protocol_field(proto, &field_cookie)) {
            if (hf->type == FT_ETHER || hf->type == FT_IPv4 || hf->type == FT_IPv6) ids.push_back(hf->id);
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first: 7, 3, 7
    // becomes 3, 7, 7 and then 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void pktveil_tree_present_primed_ids(const epan_dissect* edt, std::vector<int>& out) {
    out.clear();
    if (edt == nullptr || edt->tree == nullptr || PTREE_DATA(edt->tree) == nullptr) return;
    GHashTable* interesting = PTREE_DATA(edt->tree)->interesting_hfids;
    if (interesting == nullptr) return;
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, interesting);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        const auto* arr = static_cast<const GPtrArray*>(value);
        // A primed id without a record in this packet has a null or empty array and is left out.
        // The keys are the ids themselves, stored as pointers.
        if (arr != nullptr && arr->len > 0) out.push_back(GPOINTER_TO_INT(key));
    }
    // Hash table order is arbitrary, so the ascending order is made here; keys are unique and need
    // no duplicate removal.
    std::sort(out.begin(), out.end());
}

bool pktveil_tree_has_field_id(const epan_dissect* edt, int field_id) {
    if (edt == nullptr || edt->tree == nullptr || field_id < 0) return false;
    GPtrArray* arr = proto_get_finfo_ptr_array(edt->tree, field_id);
    // False also for an id that was never primed, so the result cannot tell "absent" from "not
    // asked for".
    return arr != nullptr && arr->len > 0;
}

const _proto_node* pktveil_tree_root(const epan_dissect* edt) { return edt != nullptr ? edt->tree : nullptr; }

// This and the next accessor accept null and return null at the end of a branch, so a walk can
// loop until null without checks of its own.
const _proto_node* pktveil_tree_first_child(const _proto_node* node) {
    return node != nullptr ? node->first_child : nullptr;
}

const _proto_node* pktveil_tree_next_sibling(const _proto_node* node) { return node != nullptr ? node->next : nullptr; }

int pktveil_tree_node_field_id(const _proto_node* node) {
    return node != nullptr && node->finfo != nullptr && node->finfo->hfinfo != nullptr ? node->finfo->hfinfo->id : -1;
}

pktveil_field_view pktveil_tree_node_view(const _proto_node* node, const epan_dissect* edt) {
    // A node without a record still gives a view, with id -1 and the top-level source filled in.
    return pktveil_field_view_of(node != nullptr ? node->finfo : nullptr, edt);
}

std::vector<std::string> pktveil_dissection_data_source_names(const epan_dissect* edt) {
    std::vector<std::string> names;
    if (edt == nullptr) return names;
    for (GSList* it = edt->pi.data_src; it != nullptr; it = it->next) {
        char* text = get_data_source_name(static_cast<const struct data_source*>(it->data));
        // Sources without a name are skipped, so an index into the result need not match the
        // position in the engine's list.
        if (text == nullptr) continue;
        std::string name = text;
        g_free(text);
        // The engine appends " (<n> bytes)".
        const std::size_t paren = name.rfind(" (");
        // Cutting at the last " (" keeps parentheses that belong to the name: "Frame (60 bytes)"
        // becomes "Frame", and "A (B) (20 bytes)" becomes "A (B)".
        if (paren != std::string::npos) name.resize(paren);
        names.push_back(std::move(name));
    }
    return names;
}
