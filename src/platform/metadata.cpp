// Stripping of sensitive capture metadata before anything reaches an output writer. Option codes are
// pcapng's (section header, interface description and packet block options).

#include "platform/capture.h"

#include "platform/capture_internal.h"

namespace {

// Interface options that describe the capturing host's interface beyond its link type.
constexpr unsigned k_idb_descriptive[] = {
    OPT_IDB_NAME, OPT_IDB_DESCRIPTION, OPT_IDB_SPEED, OPT_IDB_TZONE, OPT_IDB_FILTER, OPT_IDB_OS,
    OPT_IDB_HARDWARE,
    16,   // transmit speed
    17,   // receive speed
    18,   // IANA time-zone name
};
// Kept apart from the descriptive options because a separate switch, preserve_address_info,
// decides whether these stay.
constexpr unsigned k_idb_addresses[] = {OPT_IDB_IP4ADDR, OPT_IDB_IP6ADDR, OPT_IDB_MACADDR, OPT_IDB_EUIADDR};
constexpr unsigned k_shb_application[] = {OPT_SHB_HARDWARE, OPT_SHB_OS, OPT_SHB_USERAPPL};

void remove_options(wtap_block* block, std::span<const unsigned> codes) {
    for (unsigned code : codes) pktveil_remove_all_block_option_instances(block, code);
}

void sanitize_shb(const pktveil_metadata_options& opts, wtap_block* shb) {
    if (!opts.preserve_comments) pktveil_remove_all_block_option_instances(shb, OPT_COMMENT);
    if (!opts.preserve_application_metadata) remove_options(shb, k_shb_application);
}

// Applies `sanitize` to the blocks in place. A missing array and null entries are skipped, so
// sanitize_shb can go without a null check of its own.
void for_each_block(GArray* blocks, const pktveil_metadata_options& opts,
                    void (*sanitize)(const pktveil_metadata_options&, wtap_block*)) {
    if (blocks == nullptr) return;
    for (guint i = 0; i < blocks->len; ++i) {
        wtap_block_t block = g_array_index(blocks, wtap_block_t, i);
        if (block != nullptr) sanitize(opts, block);
    }
}

}  // namespace

void pktveil_remove_all_block_option_instances(wtap_block* block, unsigned option_code) {
    if (block == nullptr) return;
    if (wtap_block_remove_option(block, option_code) == WTAP_OPTTYPE_SUCCESS) return;
    // Several instances make the library refuse the removal as a whole: take them one at a time.
    while (wtap_block_remove_nth_option_instance(block, option_code, 0) == WTAP_OPTTYPE_SUCCESS) {
    }
}

// Shared by the dump parameters and by interfaces that turn up during reading, so both follow the
// same rules. Each switch guards its own group of options, and the block is changed in place.
void pktveil_sanitize_idb_block_metadata(const pktveil_metadata_options& opts, wtap_block* idb) {
    if (idb == nullptr) return;
    if (!opts.preserve_comments) pktveil_remove_all_block_option_instances(idb, OPT_COMMENT);
    if (!opts.preserve_interface_metadata) remove_options(idb, k_idb_descriptive);
    if (!opts.preserve_address_info) remove_options(idb, k_idb_addresses);
}

void pktveil_sanitize_dump_params_metadata(const pktveil_metadata_options* opts, wtap_dump_params* params) {
    if (opts == nullptr || params == nullptr) return;
    if (!opts->preserve_name_resolution && params->nrb_hdrs != nullptr) {
        wtap_block_array_free(params->nrb_hdrs);
        // Cleared so that later users of `params` see no name resolution blocks instead of a freed
        // array.
        params->nrb_hdrs = nullptr;
    }
    if (!opts->preserve_decryption_secrets) wtap_dump_params_discard_decryption_secrets(params);
    for_each_block(params->shb_hdrs, *opts, sanitize_shb);
    if (params->idb_inf != nullptr) for_each_block(params->idb_inf->interface_data, *opts, pktveil_sanitize_idb_block_metadata);
}

// Drains the interface blocks the reader has waiting, in order, and hands them to the writer if it
// takes them. It stops at the first block the writer refuses, leaving the rest unread and the
// writer's error in `err` and `err_info`.
bool pktveil_process_new_idbs_for_wtap(const pktveil_metadata_options* opts, pktveil_reader& reader,
                                       pktveil_writer* writer, int& err, std::string& err_info) {
    err = 0;
    err_info.clear();
    const bool add = writer != nullptr && pktveil_writer_supports_idbs(*writer);
    while (wtap_block* idb = pktveil_reader_next_idb(reader)) {
        // Runs before the block is added, so the writer receives only the stripped form. Null
        // `opts` passes blocks on unchanged.
        if (opts != nullptr) pktveil_sanitize_idb_block_metadata(*opts, idb);
        if (add && !pktveil_writer_add_idb(*writer, idb, err, err_info)) return false;
    }
    return true;
}
