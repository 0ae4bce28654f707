// Capture records, reader, writer and file types over the capture-file library.

#include "platform/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/capture_internal.h"

namespace {

std::string take_err_info(gchar* info) {
    std::string out = info != nullptr ? info : "";
    g_free(info);
    return out;
}

// Whole-buffer copy: the readers fill the buffer without moving its end mark, so copy what is allocated.
void copy_buffer(Buffer& dst, const Buffer& src) {
    ws_buffer_init(&dst, std::max<gsize>(src.allocated, 1));
    if (src.data != nullptr && src.allocated > 0) std::memcpy(dst.data, src.data, src.allocated);
    dst.start = src.start;
    dst.first_free = src.first_free;
}

std::uint32_t data_len(const wtap_rec& rec) {
    switch (rec.rec_type) {
        case REC_TYPE_PACKET: return rec.rec_header.packet_header.caplen;
        case REC_TYPE_FT_SPECIFIC_EVENT:
        case REC_TYPE_FT_SPECIFIC_REPORT: return rec.rec_header.ft_specific_header.record_len;
        case REC_TYPE_SYSCALL: return rec.rec_header.syscall_header.event_filelen;
        case REC_TYPE_SYSTEMD_JOURNAL_EXPORT: return rec.rec_header.systemd_journal_export_header.record_len;
        case REC_TYPE_CUSTOM_BLOCK: return rec.rec_header.custom_block_header.length;
        default: return 0;
    }
}

// Never more than the buffer holds, whatever a header claims.
std::uint32_t bounded_len(const pktveil_record& r) {
    const gsize room = r.buf.allocated > r.buf.start ? r.buf.allocated - r.buf.start : 0;
    return static_cast<std::uint32_t>(std::min<gsize>(data_len(r.rec), room));
}

}  // namespace

// ---- Records ----

void pktveil_record_deleter::operator()(pktveil_record* r) const {
    if (r == nullptr) return;
    wtap_rec_cleanup(&r->rec);   // releases the block and the options buffer
    ws_buffer_free(&r->buf);
    delete r;
}

pktveil_record_ptr pktveil_record_new(std::size_t capacity) {
    pktveil_record_ptr r(new pktveil_record);
    wtap_rec_init(&r->rec);
    ws_buffer_init(&r->buf, std::max<std::size_t>(capacity, 1));
    return r;
}

void pktveil_record_copy_into(pktveil_record& dst, const pktveil_record& src) {
    wtap_rec_cleanup(&dst.rec);   // its block reference and options buffer
    dst.rec = src.rec;
    copy_buffer(dst.rec.options_buf, src.rec.options_buf);
    dst.rec.block = src.rec.block != nullptr ? wtap_block_ref(src.rec.block) : nullptr;
    if (dst.buf.data != nullptr && dst.buf.allocated == std::max<gsize>(src.buf.allocated, 1)) {
        if (src.buf.data != nullptr && src.buf.allocated > 0) std::memcpy(dst.buf.data, src.buf.data, src.buf.allocated);
        dst.buf.start = src.buf.start;
        dst.buf.first_free = src.buf.first_free;
    } else {
        ws_buffer_free(&dst.buf);
        copy_buffer(dst.buf, src.buf);
    }
}

pktveil_record_ptr pktveil_record_copy(const pktveil_record& src) {
    pktveil_record_ptr r(new pktveil_record{});
    wtap_rec_init(&r->rec);
    pktveil_record_copy_into(*r, src);
    return r;
}

bool pktveil_record_is_packet(const pktveil_record& r) { return r.rec.rec_type == REC_TYPE_PACKET; }

unsigned pktveil_record_type(const pktveil_record& r) { return r.rec.rec_type; }

std::span<std::uint8_t> pktveil_record_bytes(pktveil_record& r) {
    return {ws_buffer_start_ptr(&r.buf), bounded_len(r)};
}

std::span<const std::uint8_t> pktveil_record_bytes(const pktveil_record& r) {
    return {r.buf.data + r.buf.start, bounded_len(r)};
}

std::uint32_t pktveil_record_caplen(const pktveil_record& r) {
    return pktveil_record_is_packet(r) ? r.rec.rec_header.packet_header.caplen : 0;
}

std::uint32_t pktveil_record_wire_len(const pktveil_record& r) {
    return pktveil_record_is_packet(r) ? r.rec.rec_header.packet_header.len : 0;
}

bool pktveil_record_set_caplen(pktveil_record& r, std::uint32_t caplen) {
    if (!pktveil_record_is_packet(r)) return false;
    const gsize room = r.buf.allocated > r.buf.start ? r.buf.allocated - r.buf.start : 0;
    if (caplen > room) return false;
    r.rec.rec_header.packet_header.caplen = caplen;
    return true;
}

std::uint32_t pktveil_record_interface_id(const pktveil_record& r) {
    if (!pktveil_record_is_packet(r) || (r.rec.presence_flags & WTAP_HAS_INTERFACE_ID) == 0) return 0;
    return r.rec.rec_header.packet_header.interface_id;
}

int pktveil_record_encap(const pktveil_record& r) {
    return pktveil_record_is_packet(r) ? r.rec.rec_header.packet_header.pkt_encap : -1;
}

std::uint32_t pktveil_record_fcs_len(const pktveil_record& r) {
    if (!pktveil_record_is_packet(r) || r.rec.rec_header.packet_header.pkt_encap != WTAP_ENCAP_ETHERNET) return 0;
    const gint fcs = r.rec.rec_header.packet_header.pseudo_header.eth.fcs_len;
    return fcs > 0 ? static_cast<std::uint32_t>(fcs) : 0;
}

bool pktveil_record_set_packet(pktveil_record& r, std::span<const std::uint8_t> bytes, std::uint32_t wire_len,
                               int encap) {
    if (bytes.size() > UINT32_MAX) return false;
    r.rec.rec_type = REC_TYPE_PACKET;
    r.rec.rec_header.packet_header = {};
    r.rec.rec_header.packet_header.caplen = static_cast<guint32>(bytes.size());
    r.rec.rec_header.packet_header.len = wire_len;
    r.rec.rec_header.packet_header.pkt_encap = encap;
    r.rec.rec_header.packet_header.pseudo_header.eth.fcs_len = 0;
    ws_buffer_clean(&r.buf);
    if (!bytes.empty()) ws_buffer_append(&r.buf, const_cast<guint8*>(bytes.data()), bytes.size());
    return true;
}

wtap_block* pktveil_record_block(pktveil_record& r) { return r.rec.block; }

void pktveil_record_ensure_block(pktveil_record& r) {
    if (r.rec.block == nullptr) r.rec.block = wtap_block_create(WTAP_BLOCK_PACKET);
}

void pktveil_record_strip_comments(pktveil_record& r) {
    pktveil_remove_all_block_option_instances(r.rec.block, OPT_COMMENT);
    r.rec.block_was_modified = TRUE;
}

bool pktveil_record_block_modified(const pktveil_record& r) { return r.rec.block_was_modified != FALSE; }

// ---- Reader ----

void pktveil_reader_deleter::operator()(pktveil_reader* reader) const {
    if (reader == nullptr) return;
    if (reader->wth != nullptr) wtap_close(reader->wth);
    delete reader;
}

pktveil_reader_ptr pktveil_reader_open(const char* path, int& err, std::string& err_info) {
    err = 0;
    err_info.clear();
    gchar* info = nullptr;
    wtap* wth = wtap_open_offline(path, WTAP_TYPE_AUTO, &err, &info, TRUE);
    err_info = take_err_info(info);
    if (wth == nullptr) {
        if (err == EISDIR) err = WTAP_ERR_NOT_REGULAR_FILE;   // a directory is one more non-regular file
        return nullptr;
    }
    pktveil_reader_ptr reader(new pktveil_reader);
    reader->wth = wth;
    return reader;
}

int pktveil_input_not_a_capture(const pktveil_reader& reader, const char* path) {
    // Readers that hand over a whole file as one record, for the engine's file views: what they open
    // (any text, an image, a document) holds no packets.
    switch (wtap_file_encap(reader.wth)) {
        case WTAP_ENCAP_BER:
        case WTAP_ENCAP_TNEF:
        case WTAP_ENCAP_JPEG_JFIF:
        case WTAP_ENCAP_MIME:
        case WTAP_ENCAP_JSON:
        case WTAP_ENCAP_RUBY_MARSHAL:
        case WTAP_ENCAP_RFC7468:
        case WTAP_ENCAP_MP4:
            break;
        default:
            return 0;
    }
    // Such a reader also takes a pcap or pcapng file cut inside its header, which the capture readers
    // turned down: that one was cut short rather than of an unknown kind.
    std::uint8_t magic[4] = {};
    std::FILE* f = std::fopen(path, "rb");
    const bool have_magic = f != nullptr && std::fread(magic, 1, sizeof magic, f) == sizeof magic;
    if (f != nullptr) std::fclose(f);
    const std::uint32_t be = (std::uint32_t{magic[0]} << 24) | (std::uint32_t{magic[1]} << 16) |
                             (std::uint32_t{magic[2]} << 8) | magic[3];
    constexpr std::uint32_t kCaptureMagics[] = {
        0x0A0D0D0A,               // pcapng section header block
        0xA1B2C3D4, 0xD4C3B2A1,   // pcap, microseconds, either byte order
        0xA1B23C4D, 0x4D3CB2A1,   // pcap, nanoseconds
        0xA1B2CD34, 0x34CDB2A1,   // pcap with the extended record header
    };
    if (have_magic && std::find(std::begin(kCaptureMagics), std::end(kCaptureMagics), be) != std::end(kCaptureMagics)) {
        return WTAP_ERR_SHORT_READ;
    }
    return WTAP_ERR_FILE_UNKNOWN_FORMAT;
}

int pktveil_reader_file_type(const pktveil_reader& reader) { return wtap_file_type_subtype(reader.wth); }

int pktveil_reader_snapshot_length(const pktveil_reader& reader) {
    return static_cast<int>(wtap_snapshot_length(reader.wth));
}

int pktveil_reader_compression(const pktveil_reader& reader) { return wtap_get_compression_type(reader.wth); }

bool pktveil_reader_read(pktveil_reader& reader, pktveil_record& r, int& err, std::string& err_info,
                         std::int64_t& data_offset) {
    err = 0;
    err_info.clear();
    wtap_rec_reset(&r.rec);
    gchar* info = nullptr;
    gint64 offset = 0;
    const gboolean ok = wtap_read(reader.wth, &r.rec, &r.buf, &err, &info, &offset);
    err_info = take_err_info(info);
    data_offset = offset;
    return ok != FALSE;
}

wtap_block* pktveil_reader_next_idb(pktveil_reader& reader) { return wtap_get_next_interface_description(reader.wth); }

// ---- File types ----

const char* pktveil_capture_error_text(int err) { return wtap_strerror(err); }

int pktveil_pcapng_file_type() { return wtap_pcapng_file_type_subtype(); }

bool pktveil_file_type_is_pcap_or_pcapng(int file_type) {
    static constexpr const char* kNames[] = {"pcap",      "nsecpcap",  "modpcap",    "nokiapcap",
                                             "rh6_1pcap", "suse6_3pcap", "pcapng"};
    if (file_type < 0) return false;
    for (const char* name : kNames) {
        if (wtap_name_to_file_type_subtype(name) == file_type) return true;
    }
    return false;
}

bool pktveil_can_write_file_type(int file_type) { return wtap_dump_can_open(file_type) != FALSE; }

const char* pktveil_file_type_name(int file_type) {
    const char* name = wtap_file_type_subtype_name(file_type);
    return name != nullptr ? name : "unknown";
}

const char* pktveil_file_type_description(int file_type) {
    const char* text = wtap_file_type_subtype_description(file_type);
    return text != nullptr ? text : "unknown";
}

// ---- Writer ----

void pktveil_writer_deleter::operator()(pktveil_writer* writer) const {
    if (writer == nullptr) return;
    if (writer->pdh != nullptr) {
        int err = 0;
        gchar* info = nullptr;
        wtap_dump_close(writer->pdh, nullptr, &err, &info);
        g_free(info);
    }
    writer->params.idb_inf = nullptr;   // never the library's: see pktveil_writer_open
    wtap_dump_params_cleanup(&writer->params);
    if (writer->placeholder_info.interface_data != nullptr)
        wtap_block_array_free(writer->placeholder_info.interface_data);
    delete writer;
}

namespace {

// Opens the writer on `path`, or on `fd` when path is null (the writer then owns fd, also on failure).
pktveil_writer_ptr open_writer(const char* path, int fd, int file_type, int compression, pktveil_reader& reader,
                               const pktveil_metadata_options* opts, int& err, std::string& err_info) {
    err = 0;
    err_info.clear();
    pktveil_writer_ptr writer(new pktveil_writer);
    wtap_dump_params& params = writer->params;
    wtap_dump_params_init_no_idbs(&params, reader.wth);
    pktveil_sanitize_dump_params_metadata(opts, &params);
    // The descriptions are added one by one as the reader meets them. The writer must still get an
    // interface list (ours, holding a placeholder it does not copy): without one it invents an
    // interface 0 from the file's link type, which would shift every added description by one, or
    // fail when a pcapng's first description follows another block (link type still unknown).
    // Only an input that has no descriptions and never will (formats without them, such as an MPEG
    // transport stream) needs the invented interface 0 for its packets.
    // The reader's list wrapper is ours to free; its blocks are the reader's.
    const bool input_has_idbs = params.idb_inf != nullptr && params.idb_inf->interface_data != nullptr &&
                                params.idb_inf->interface_data->len > 0;
    const bool idbs_may_follow = wtap_file_type_subtype(reader.wth) == wtap_pcapng_file_type_subtype();
    g_free(params.idb_inf);
    params.idb_inf = nullptr;
    if (input_has_idbs || idbs_may_follow) {
        wtap_block_t placeholder = wtap_block_create(WTAP_BLOCK_IF_ID_AND_INFO);
        writer->placeholder_info.interface_data = g_array_new(FALSE, FALSE, sizeof(wtap_block_t));
        g_array_append_val(writer->placeholder_info.interface_data, placeholder);
        params.idb_inf = &writer->placeholder_info;
        if (file_type == wtap_pcapng_file_type_subtype() && params.encap == WTAP_ENCAP_UNKNOWN)
            params.encap = WTAP_ENCAP_PER_PACKET;
    }
    gchar* info = nullptr;
    const auto compression_type = static_cast<wtap_compression_type>(compression);
    if (path != nullptr) {
        writer->pdh = wtap_dump_open(path, file_type, compression_type, &params, &err, &info);
    } else {
        writer->pdh = wtap_dump_fdopen(fd, file_type, compression_type, &params, &err, &info);
        // The library closes the descriptor when it fails after taking it, but not when it could not
        // take it at all.
        if (writer->pdh == nullptr && ::fcntl(fd, F_GETFD) != -1) ::close(fd);
    }
    err_info = take_err_info(info);
    if (writer->pdh == nullptr) return nullptr;
    // Name-resolution records reach a writer only through its parameters or an address list installed
    // on it; the parameters were cleared above and no list is ever installed.
    if (opts != nullptr && !opts->preserve_decryption_secrets) wtap_dump_discard_decryption_secrets(writer->pdh);
    return writer;
}

}  // namespace

pktveil_writer_ptr pktveil_writer_open(const char* path, int file_type, int compression, pktveil_reader& reader,
                                       const pktveil_metadata_options* opts, int& err, std::string& err_info) {
    return open_writer(path, -1, file_type, compression, reader, opts, err, err_info);
}

pktveil_writer_ptr pktveil_writer_open_fd(int fd, int file_type, int compression, pktveil_reader& reader,
                                          const pktveil_metadata_options* opts, int& err, std::string& err_info) {
    return open_writer(nullptr, fd, file_type, compression, reader, opts, err, err_info);
}

int pktveil_writer_file_type(const pktveil_writer& writer) { return wtap_dump_file_type_subtype(writer.pdh); }

bool pktveil_writer_supports_idbs(const pktveil_writer& writer) {
    return wtap_file_type_subtype_supports_block(wtap_dump_file_type_subtype(writer.pdh), WTAP_BLOCK_IF_ID_AND_INFO) !=
           BLOCK_NOT_SUPPORTED;
}

bool pktveil_writer_add_idb(pktveil_writer& writer, wtap_block* idb, int& err, std::string& err_info) {
    err = 0;
    gchar* info = nullptr;
    const gboolean ok = wtap_dump_add_idb(writer.pdh, idb, &err, &info);
    err_info = take_err_info(info);
    return ok != FALSE;
}

bool pktveil_writer_write(pktveil_writer& writer, const pktveil_record& r, int& err, std::string& err_info) {
    err = 0;
    gchar* info = nullptr;
    const gboolean ok = wtap_dump(writer.pdh, &r.rec, r.buf.data + r.buf.start, &err, &info);
    err_info = take_err_info(info);
    return ok != FALSE;
}

bool pktveil_writer_close(pktveil_writer_ptr writer, int& err, std::string& err_info) {
    err = 0;
    err_info.clear();
    if (!writer) return true;
    gboolean ok = TRUE;
    if (writer->pdh != nullptr) {
        gchar* info = nullptr;
        ok = wtap_dump_close(writer->pdh, nullptr, &err, &info);
        writer->pdh = nullptr;
        err_info = take_err_info(info);
    }
    return ok != FALSE;   // the deleter frees the parameters
}
