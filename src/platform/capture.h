#pragma once
// Capture files: records with their byte buffers, the reader, the writer, interface descriptions and
// the stripping of sensitive capture metadata (comments, host and interface details, name
// resolution, decryption secrets).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct wtap_block;         // a block of the capture-file library (section, interface, packet ...)
struct wtap_dump_params;   // writer parameters of the capture-file library

// ---- Metadata policy ----

// What capture metadata may reach an output; everything else is stripped (all false by default).
struct pktveil_metadata_options {
    bool preserve_name_resolution = false;
    bool preserve_decryption_secrets = false;
    bool preserve_comments = false;
    bool preserve_application_metadata = false;
    bool preserve_interface_metadata = false;
    bool preserve_address_info = false;
};

// Removes every instance of one option from a block; a null block or a missing option is no error.
void pktveil_remove_all_block_option_instances(wtap_block* block, unsigned option_code);
// Strips an interface description: comments, descriptive options, address options, unless preserved.
void pktveil_sanitize_idb_block_metadata(const pktveil_metadata_options& opts, wtap_block* idb);
// Prepares writer parameters: drops name resolution and decryption secrets unless preserved, strips the
// section headers and any interface descriptions they carry. Does nothing without options.
void pktveil_sanitize_dump_params_metadata(const pktveil_metadata_options* opts, wtap_dump_params* params);

// ---- Records ----

// One capture record together with its packet-bytes buffer.
struct pktveil_record;
struct pktveil_record_deleter {
    void operator()(pktveil_record* rec) const;
};
using pktveil_record_ptr = std::unique_ptr<pktveil_record, pktveil_record_deleter>;

// A new, empty record whose buffer has room for capacity bytes.
pktveil_record_ptr pktveil_record_new(std::size_t capacity = 2048);
// Deep copy: header fields, a reference to the block, the block-modified mark, copies of both buffers.
pktveil_record_ptr pktveil_record_copy(const pktveil_record& rec);
// The same copy into an existing record, whose packet buffer is reused when it has the same size.
void pktveil_record_copy_into(pktveil_record& dst, const pktveil_record& src);

// True for packet records; every other record type is written through unchanged.
bool pktveil_record_is_packet(const pktveil_record& rec);
// The record type as the capture-file library numbers it.
unsigned pktveil_record_type(const pktveil_record& rec);
// The record's bytes: captured bytes of a packet, the record data of other types.
std::span<std::uint8_t> pktveil_record_bytes(pktveil_record& rec);
std::span<const std::uint8_t> pktveil_record_bytes(const pktveil_record& rec);
// Captured and on-the-wire lengths of a packet record (0 for other records).
std::uint32_t pktveil_record_caplen(const pktveil_record& rec);
std::uint32_t pktveil_record_wire_len(const pktveil_record& rec);
// Shortens (or restores up to the buffer's length) the captured length of a packet; false otherwise.
[[nodiscard]] bool pktveil_record_set_caplen(pktveil_record& rec, std::uint32_t caplen);
// Interface id of a packet record (0 when the record has none).
std::uint32_t pktveil_record_interface_id(const pktveil_record& rec);
// Link-layer encapsulation of a packet record, as the capture-file library numbers it (-1 otherwise).
int pktveil_record_encap(const pktveil_record& rec);
// Frame check sequence bytes an Ethernet packet record declares at its end (0 when none or unknown).
std::uint32_t pktveil_record_fcs_len(const pktveil_record& rec);
// Makes the record a packet record holding a copy of `bytes` (captured length), with the on-the-wire
// length and encapsulation given; used for records built in memory.
[[nodiscard]] bool pktveil_record_set_packet(pktveil_record& rec, std::span<const std::uint8_t> bytes,
                                             std::uint32_t wire_len, int encap);

// The record's block (null if none); borrowed.
wtap_block* pktveil_record_block(pktveil_record& rec);
// Gives a record without a block an empty packet block.
void pktveil_record_ensure_block(pktveil_record& rec);
// Removes every comment option from the record's block and marks the block modified.
void pktveil_record_strip_comments(pktveil_record& rec);
// True when the record's block is marked modified.
bool pktveil_record_block_modified(const pktveil_record& rec);

// ---- Reader ----

struct pktveil_reader;
struct pktveil_reader_deleter {
    void operator()(pktveil_reader* reader) const;
};
using pktveil_reader_ptr = std::unique_ptr<pktveil_reader, pktveil_reader_deleter>;

// Opens a capture file of any readable format; on failure null with the library's error code (or a
// system errno, non-negative) and error text (may be empty).
pktveil_reader_ptr pktveil_reader_open(const char* path, int& err, std::string& err_info);
// 0 when the opened file holds packet records; otherwise the capture-file library's error code to report
// it with: unknown format for a file a whole-file reader took (a text, an image, a document), short
// read for a pcap or pcapng cut inside its header.
[[nodiscard]] int pktveil_input_not_a_capture(const pktveil_reader& reader, const char* path);
// File type, snapshot length and compression type of the input.
int pktveil_reader_file_type(const pktveil_reader& reader);
int pktveil_reader_snapshot_length(const pktveil_reader& reader);
int pktveil_reader_compression(const pktveil_reader& reader);
// Reads the next record into rec (its previous block is released); false at the end or on error,
// with err 0 at a clean end.
[[nodiscard]] bool pktveil_reader_read(pktveil_reader& reader, pktveil_record& rec, int& err, std::string& err_info,
                                       std::int64_t& data_offset);
// The next interface description the reader has met and not yet handed out, in file order; null when
// none is pending. Borrowed from the reader (sanitizing it changes the reader's copy).
wtap_block* pktveil_reader_next_idb(pktveil_reader& reader);

// The capture-file library's text for an error code (a system error text for a non-negative one).
const char* pktveil_capture_error_text(int err);

// ---- File types ----

int pktveil_pcapng_file_type();
// True for pcap (any of its variants) and pcapng: formats whose file header alone makes a valid
// capture, so one without records is an empty capture rather than a file of another kind.
bool pktveil_file_type_is_pcap_or_pcapng(int file_type);
// True when a writer can be opened for the file type.
bool pktveil_can_write_file_type(int file_type);
// Short name ("pcapng") and description of a file type; "unknown" when it has none.
const char* pktveil_file_type_name(int file_type);
const char* pktveil_file_type_description(int file_type);

// ---- Writer ----

struct pktveil_writer;
struct pktveil_writer_deleter {
    void operator()(pktveil_writer* writer) const;   // closes without reporting errors
};
using pktveil_writer_ptr = std::unique_ptr<pktveil_writer, pktveil_writer_deleter>;

// Opens a writer of the given file type and compression. Its parameters are copied from the reader
// without interface descriptions and sanitized with opts (none: copied as they are); on the open
// writer name resolution and decryption secrets are dropped unless opts preserve them. Interface
// descriptions must be added as the reader meets them (pktveil_process_new_idbs_for_wtap). A pcapng
// whose first interface description follows other blocks can be written from the start: the writer
// takes link types per interface. On failure null with error code and text.
pktveil_writer_ptr pktveil_writer_open(const char* path, int file_type, int compression, pktveil_reader& reader,
                                       const pktveil_metadata_options* opts, int& err, std::string& err_info);
// The same over an open descriptor (a temporary of platform/atomic_output.h), which the writer owns
// from here on, also when opening fails.
pktveil_writer_ptr pktveil_writer_open_fd(int fd, int file_type, int compression, pktveil_reader& reader,
                                          const pktveil_metadata_options* opts, int& err, std::string& err_info);
int pktveil_writer_file_type(const pktveil_writer& writer);
// True when the writer's file type carries interface description blocks.
bool pktveil_writer_supports_idbs(const pktveil_writer& writer);
// Adds one interface description (as given; sanitize it first).
[[nodiscard]] bool pktveil_writer_add_idb(pktveil_writer& writer, wtap_block* idb, int& err, std::string& err_info);
// Writes one record with its current bytes and captured length.
[[nodiscard]] bool pktveil_writer_write(pktveil_writer& writer, const pktveil_record& rec, int& err,
                                        std::string& err_info);
// Closes the writer and frees its parameters; false with error code and text when closing failed.
[[nodiscard]] bool pktveil_writer_close(pktveil_writer_ptr writer, int& err, std::string& err_info);

// For every interface description the reader has newly met: sanitize it (with opts) and add it to the
// writer when there is one that carries interface descriptions. False on the first failed add.
[[nodiscard]] bool pktveil_process_new_idbs_for_wtap(const pktveil_metadata_options* opts, pktveil_reader& reader,
                                                     pktveil_writer* writer, int& err, std::string& err_info);
