#pragma once
// Plain views of the dissection engine's field records. This module is the only code that reads the
// engine's field, header-description and data-source records; everything else works on
// pktveil_field_view and the accessors below.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Engine records, opaque outside src/platform.
struct field_info;
struct tvbuff;
struct epan_dissect;
struct _proto_node;

// Field types the tool tells apart. Everything else the engine knows is PKTVEIL_FT_OTHER.
enum pktveil_field_type : int {
    PKTVEIL_FT_NONE = 0,
    PKTVEIL_FT_PROTOCOL,
    PKTVEIL_FT_ETHER,
    PKTVEIL_FT_IPv4,
    PKTVEIL_FT_IPv6,
    PKTVEIL_FT_CHAR,
    PKTVEIL_FT_UINT8,
    PKTVEIL_FT_UINT16,
    PKTVEIL_FT_UINT24,
    PKTVEIL_FT_UINT32,
    PKTVEIL_FT_UINT40,
    PKTVEIL_FT_UINT48,
    PKTVEIL_FT_UINT56,
    PKTVEIL_FT_UINT64,
    PKTVEIL_FT_FRAMENUM,
    PKTVEIL_FT_STRING,       // counted string
    PKTVEIL_FT_STRINGZ,      // zero-terminated (also the padded and truncated variants)
    PKTVEIL_FT_UINT_STRING,  // length-counted string
    PKTVEIL_FT_BYTES,
    PKTVEIL_FT_UINT_BYTES,  // length-counted byte array
    PKTVEIL_FT_OTHER,
};

// One field record of a protocol tree, or a synthetic one. A plain value: copying it and changing
// start/length/source (the "effective field" of the dispatch) is how callers re-aim it. The
// pointers stay valid until the dissection is reset.
struct pktveil_field_view {
    const field_info* info = nullptr;  // engine record; null for a synthetic field (no typed value)
    const char* abbrev = nullptr;      // abbreviation, e.g. "ip.src"; engine-owned or a literal
    int id = -1;                       // the engine's field id; -1 for a name it does not register
    pktveil_field_type type = PKTVEIL_FT_NONE;
    int engine_type = -1;          // the engine's own type number (trace lines); -1 unknown
    int start = 0;                 // offset in `source`
    int length = 0;                // bytes in `source`
    tvbuff* source = nullptr;      // data source; null when the record has none
    tvbuff* top_source = nullptr;  // the dissection's top-level (frame) source; null when unknown
    bool hidden = false;
    bool generated = false;
};

// Field-type classes of the dispatch.
[[nodiscard]] bool pktveil_field_type_is_address(pktveil_field_type t);
[[nodiscard]] bool pktveil_field_type_is_text(pktveil_field_type t);
[[nodiscard]] bool pktveil_field_type_is_bytes(pktveil_field_type t);
[[nodiscard]] bool pktveil_field_type_is_uint(pktveil_field_type t);  // char, uint8..64, frame number

// True for a flag field (the engine's boolean type, which the types above leave as OTHER).
[[nodiscard]] bool pktveil_field_is_boolean(const pktveil_field_view& f);

// Engine type name ("FT_IPv4", ...) of a view's type; "FT_NONE" for unknown.
[[nodiscard]] const char* pktveil_field_type_name(pktveil_field_type t);

// True when the field has a data source and it is not the dissection's top-level one (both known).
[[nodiscard]] bool pktveil_field_in_secondary_source(const pktveil_field_view& f);

// View of one engine record, with the dissection's top-level source taken from `edt` (may be null).
[[nodiscard]] pktveil_field_view pktveil_field_view_of(const field_info* fi, const epan_dissect* edt);

// Synthetic field over the top-level source of `edt`: the registered header of `abbrev` when there is
// one, else `abbrev` itself (must outlive the view) with `fallback_type`.
[[nodiscard]] pktveil_field_view pktveil_field_view_synthetic(const epan_dissect* edt, const char* abbrev,
                                                              pktveil_field_type fallback_type, int start,
                                                              int length);

// Captured length of the field's data source; 0 without one.
[[nodiscard]] std::uint32_t pktveil_field_source_length(const pktveil_field_view& f);

// Offset of the field's data source inside the frame bytes; negative when unknown or no source.
[[nodiscard]] int pktveil_field_source_raw_offset(const pktveil_field_view& f);

// Copies out.size() bytes of the field's data source starting at start + offset. False (nothing
// copied) without a source or when the bytes are not all there.
[[nodiscard]] bool pktveil_field_copy_source_bytes(const pktveil_field_view& f, std::size_t offset,
                                                   std::span<std::uint8_t> out);

// Unsigned value of an integer-typed record (char, uint8..64, frame number, IPv4 in host order).
[[nodiscard]] bool pktveil_field_uint_value(const pktveil_field_view& f, std::uint64_t* out);

// Display text of the field's value (as the engine shows it); for a synthetic text field its bytes.
// False when there is no value to show.
[[nodiscard]] bool pktveil_field_display_text(const pktveil_field_view& f, std::string* out);

// True when the record carries a typed value (synthetic fields do not).
[[nodiscard]] bool pktveil_field_has_value(const pktveil_field_view& f);

// ---- Walking a dissected tree (valid between a dissection run and its reset) ----

using pktveil_field_visit_fn = bool (*)(const pktveil_field_view& f, void* ctx);  // false stops

// Visits the field records of one field id in tree order (the id must have been primed).
void pktveil_tree_visit_field_id(const epan_dissect* edt, int field_id, pktveil_field_visit_fn fn, void* ctx);

// Registered ids of every field of an address type (Ethernet, IPv4, IPv6), ascending.
[[nodiscard]] std::vector<int> pktveil_registered_address_field_ids();

// Ids that have at least one field record in the tree among the primed ones, ascending (cleared first).
void pktveil_tree_present_primed_ids(const epan_dissect* edt, std::vector<int>& out);

// Visits every field record of the tree in tree order (complete only with a visible tree).
void pktveil_tree_visit_all(const epan_dissect* edt, pktveil_field_visit_fn fn, void* ctx);

// True when the tree holds at least one record of the field id (the id must have been primed).
[[nodiscard]] bool pktveil_tree_has_field_id(const epan_dissect* edt, int field_id);

// Nodes of the tree, for walks that need parents and children (valid like the records). With an
// invisible tree only primed fields have nodes; the children of a node that was not built hang under
// its nearest built ancestor.
[[nodiscard]] const _proto_node* pktveil_tree_root(const epan_dissect* edt);
[[nodiscard]] const _proto_node* pktveil_tree_first_child(const _proto_node* node);
[[nodiscard]] const _proto_node* pktveil_tree_next_sibling(const _proto_node* node);
// Engine field id of a node's record; -1 without one.
[[nodiscard]] int pktveil_tree_node_field_id(const _proto_node* node);
[[nodiscard]] pktveil_field_view pktveil_tree_node_view(const _proto_node* node, const epan_dissect* edt);

// Lambda forms of the visitors: `fn(const pktveil_field_view&)` returns bool (false stops).
template <class F>
void pktveil_tree_visit_field_id(const epan_dissect* edt, int field_id, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    pktveil_tree_visit_field_id(
        edt, field_id, [](const pktveil_field_view& f, void* c) -> bool { return (*static_cast<Fn*>(c))(f); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}
template <class F>
void pktveil_tree_visit_all(const epan_dissect* edt, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    pktveil_tree_visit_all(
        edt, [](const pktveil_field_view& f, void* c) -> bool { return (*static_cast<Fn*>(c))(f); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}

// Names of the data sources of the dissected frame, in the order the engine added them ("Frame",
// "Reassembled TCP", "Decrypted QUIC", ...), without their byte counts.
[[nodiscard]] std::vector<std::string> pktveil_dissection_data_source_names(const epan_dissect* edt);
