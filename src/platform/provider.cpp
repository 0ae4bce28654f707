// Packet provider callbacks: the engine asks them for timestamps of earlier frames (relative time
// fields), interface names and descriptions (frame tree) and modified blocks.

#include "platform/provider_internal.h"

namespace {

const nstime_t* provider_frame_ts(packet_provider_data* prov, guint32 frame_num) {
    if (prov->ref != nullptr && prov->ref->num == frame_num) return &prov->ref->abs_ts;
    if (prov->prev_dis != nullptr && prov->prev_dis->num == frame_num) return &prov->prev_dis->abs_ts;
    if (prov->prev_cap != nullptr && prov->prev_cap->num == frame_num) return &prov->prev_cap->abs_ts;
    return nullptr;   // only the last frames are kept; older ones are unknown
}

wtap_block_t provider_idb(packet_provider_data* prov, guint32 interface_id) {
    if (prov->wth == nullptr) return nullptr;
    if (prov->interfaces_of != prov->wth) {
        wtapng_iface_descriptions_t* info = wtap_file_get_idb_info(prov->wth);
        prov->interfaces = info != nullptr ? info->interface_data : nullptr;
        prov->interfaces_of = prov->wth;
        g_free(info);   // the array belongs to the reader; only the wrapper is ours
    }
    if (prov->interfaces == nullptr || interface_id >= prov->interfaces->len) return nullptr;
    return g_array_index(prov->interfaces, wtap_block_t, interface_id);
}

const char* provider_interface_name(packet_provider_data* prov, guint32 interface_id) {
    char* name = nullptr;
    wtap_block_t idb = provider_idb(prov, interface_id);
    if (idb != nullptr && wtap_block_get_string_option_value(idb, OPT_IDB_NAME, &name) == WTAP_OPTTYPE_SUCCESS)
        return name;
    return "unknown";
}

const char* provider_interface_description(packet_provider_data* prov, guint32 interface_id) {
    char* text = nullptr;
    wtap_block_t idb = provider_idb(prov, interface_id);
    if (idb != nullptr &&
        wtap_block_get_string_option_value(idb, OPT_IDB_DESCRIPTION, &text) == WTAP_OPTTYPE_SUCCESS)
        return text;
    return nullptr;
}

wtap_block_t provider_modified_block(packet_provider_data*, const frame_data*) {
    return nullptr;   // blocks are modified in the record itself, never kept per frame
}

const packet_provider_funcs k_provider_funcs = {
    provider_frame_ts,
    provider_interface_name,
    provider_interface_description,
    provider_modified_block,
};

}  // namespace

const packet_provider_funcs* pktveil_provider_funcs() { return &k_provider_funcs; }
