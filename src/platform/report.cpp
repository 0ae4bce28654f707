// Failure messages: the report routines registered with the utility library, which turn the
// capture-file library's error codes into sentences naming the file.

#include "platform/report.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <wireshark.h>

#include <wiretap/wtap.h>
#include <wsutil/filesystem.h>
#include <wsutil/report_message.h>

#include "platform/engine.h"

namespace {

// Turns error codes into messages for the user. Registration hands the utility library a table of
// handlers; the pktveil_report_ functions for files then call the library's report functions,
// which come back to these handlers, and the handlers print through pktveil_cmdarg_err. General
// failures, warnings and renames skip the table and print directly. Error details travel as a GLib
// string that the wrapper allocates and the cfile handler frees, so each handler must release it
// on every path.
constexpr int k_err_no_space = 28;   // ENOSPC
constexpr int k_err_quota = 122;     // EDQUOT
// Negative like the capture library's own codes, so it cannot collide with k_err_no_space: 28 is a
// system error and -28 a library one.
constexpr int k_err_malformed_record = -28;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = g_strdup_vprintf(format, ap);
    va_end(ap);
    // The text is copied so that the GLib buffer can be freed here and callers get an ordinary
    // string to own.
    std::string out = text;
    g_free(text);
    return out;
}

const char* program() { return get_friendly_program_name(); }

// The result already contains the noun, so messages put only "The" before it: "a.pcap" gives file
// "a.pcap", and "-" gives standard input. A null path becomes an empty quoted name, because %s
// must not get a null pointer.
std::string input_name(const char* path) {
    if (path != nullptr && std::strcmp(path, "-") == 0) return "standard input";
    return printf_string("file \"%s\"", path != nullptr ? path : "");
}

// Same as input_name, except that "-" stands for standard output here; swapping the two would name
// the wrong stream.
std::string output_name(const char* path) {
    if (path != nullptr && std::strcmp(path, "-") == 0) return "standard output";
    return printf_string("file \"%s\"", path != nullptr ? path : "");
}

// Returns err_info itself when there is one, so the result is valid only until err_info is freed.
const char* info_or_default(const char* err_info) {
    return err_info != nullptr ? err_info : "no information supplied";
}

// file_open_error_message gives a format with one %s for the path.
void report_system_open_error(const char* path, int err, gboolean for_writing) {
    pktveil_cmdarg_err(file_open_error_message(err, for_writing), path);
}

// Fills both the failure and the warning slot of the table, so the two kinds print alike.
void vfailure(const char* format, va_list ap) { pktveil_vcmdarg_err(format, ap); }

// Serves plain files; capture files with a system error reach the same helper through the cfile
// handlers and so get the same wording.
void open_failure(const char* path, int err, gboolean for_writing) {
    report_system_open_error(path, err, for_writing);
}

// err is an errno value here, which is why g_strerror and not wtap_strerror explains it.
void read_failure(const char* path, int err) {
    pktveil_cmdarg_err("An error occurred while reading from the file \"%s\": %s.", path, g_strerror(err));
}

void write_failure(const char* path, int err) {
    pktveil_cmdarg_err("An error occurred while writing to the file \"%s\": %s.", path, g_strerror(err));
}

void cfile_open_failure(const char* path, int err, gchar* err_info) {
    // Codes from zero up are system errors and get the plain-file wording; the negative ones
    // belong to the capture library and go through the switch. This early return has to free
    // err_info itself.
    if (err >= 0) {
        report_system_open_error(path, err, FALSE);
        g_free(err_info);
        return;
    }
    // The string must stay alive for the whole switch, because the messages use its c_str().
    const std::string f = input_name(path);
    const char* e = info_or_default(err_info);
    switch (err) {
        case WTAP_ERR_NOT_REGULAR_FILE:
            pktveil_cmdarg_err("The %s is a \"special file\" or socket or other non-regular file.", f.c_str());
            break;
        // Two-pass mode has to go back over the file, which a pipe does not allow.
        case WTAP_ERR_RANDOM_OPEN_PIPE:
            pktveil_cmdarg_err("The %s is a pipe or FIFO; %s can't read pipe or FIFO files in two-pass mode.",
                               f.c_str(), program());
            break;
        case WTAP_ERR_FILE_UNKNOWN_FORMAT:
            pktveil_cmdarg_err("The %s isn't a capture file in a format %s understands.", f.c_str(), program());
            break;
        // Codes whose cause lies in the file's content add the library's detail text in
        // parentheses; codes that say everything themselves leave it out.
        case WTAP_ERR_UNSUPPORTED:
            pktveil_cmdarg_err("The %s contains record data that %s doesn't support.\n(%s)", f.c_str(), program(), e);
            break;
        case WTAP_ERR_CANT_OPEN:
            pktveil_cmdarg_err("The %s could not be opened for some unknown reason.", f.c_str());
            break;
        case WTAP_ERR_ENCAP_PER_PACKET_UNSUPPORTED:
            pktveil_cmdarg_err("The %s is a capture for a network type that %s doesn't support.", f.c_str(),
                               program());
            break;
        case WTAP_ERR_SHORT_READ:
            pktveil_cmdarg_err("The %s appears to have been cut short in the middle of a packet or other data.",
                               f.c_str());
            break;
        case WTAP_ERR_BAD_FILE:
            pktveil_cmdarg_err("The %s appears to be damaged or corrupt.\n(%s)", f.c_str(), e);
            break;
        case WTAP_ERR_DECOMPRESS:
            pktveil_cmdarg_err("The %s cannot be decompressed; it may be damaged or corrupt.(%s)", f.c_str(), e);
            break;
        case WTAP_ERR_INTERNAL:
            pktveil_cmdarg_err("An internal error occurred opening the %s.\n(%s)", f.c_str(), e);
            break;
        case WTAP_ERR_DECOMPRESSION_NOT_SUPPORTED:
            pktveil_cmdarg_err(
                "The %s cannot be decompressed; it is compressed in a way that we don't support.(%s)", f.c_str(), e);
            break;
        case k_err_malformed_record:
            pktveil_cmdarg_err("%s contains a malformed record.\n(%s)", f.c_str(), e);
            break;
        // Codes without a sentence of their own fall back on the library's short description, so a
        // new library code still yields a message.
        default:
            pktveil_cmdarg_err("The %s could not be opened: %s.", f.c_str(), wtap_strerror(err));
            break;
    }
    // Freed only after the switch, because e may point to the same text.
    g_free(err_info);
}

// Follows cfile_open_failure: system errors take the early return, now with the writing flag set,
// and library codes the switch. The extra file_type serves only to name the format in messages.
void cfile_dump_open_failure(const char* path, int err, gchar* err_info, int file_type) {
    if (err >= 0) {
        report_system_open_error(path, err, TRUE);
        g_free(err_info);
        return;
    }
    const std::string f = output_name(path);
    const char* e = info_or_default(err_info);
    const char* type_name = wtap_file_type_subtype_name(file_type);
    // The library gives null for a type it does not know, and that must not reach %s.
    if (type_name == nullptr) type_name = "unknown";
    switch (err) {
        case WTAP_ERR_NOT_REGULAR_FILE:
            pktveil_cmdarg_err("The %s is a \"special file\" or socket or other non-regular file.", f.c_str());
            break;
        case WTAP_ERR_CANT_WRITE_TO_PIPE:
            pktveil_cmdarg_err("The %s is a pipe, and \"%s\" capture files can't be written to a pipe.", f.c_str(),
                               type_name);
            break;
        case WTAP_ERR_CANT_OPEN:
            pktveil_cmdarg_err("The %s could not be created for some unknown reason.", f.c_str());
            break;
        case WTAP_ERR_UNWRITABLE_FILE_TYPE:
            pktveil_cmdarg_err("%s doesn't support writing capture files in that format.", program());
            break;
        // For output, both codes come down to one message: the chosen format cannot hold the
        // packets' network type. That is why it names the format and not the output file.
        case WTAP_ERR_UNWRITABLE_ENCAP:
        case WTAP_ERR_ENCAP_PER_PACKET_UNSUPPORTED:
            pktveil_cmdarg_err("The capture file being read can't be written as a \"%s\" file.", type_name);
            break;
        case WTAP_ERR_SHORT_WRITE:
            pktveil_cmdarg_err("A full header couldn't be written to the %s.", f.c_str());
            break;
        case WTAP_ERR_COMPRESSION_NOT_SUPPORTED:
            pktveil_cmdarg_err("This file type cannot be written as a compressed file.");
            break;
        case WTAP_ERR_INTERNAL:
            pktveil_cmdarg_err("An internal error occurred creating the %s.\n(%s)", f.c_str(), e);
            break;
        default:
            pktveil_cmdarg_err("The %s could not be created: %s.", f.c_str(), wtap_strerror(err));
            break;
    }
    g_free(err_info);
}

// Unlike the open handlers this one does not split off system errors first; an errno value matches
// no case and ends in the default, where wtap_strerror describes it as well.
void cfile_read_failure(const char* path, int err, gchar* err_info) {
    const std::string f = input_name(path);
    const char* e = info_or_default(err_info);
    switch (err) {
        case WTAP_ERR_UNSUPPORTED:
            pktveil_cmdarg_err("The %s contains record data that %s doesn't support.\n(%s)", f.c_str(), program(), e);
            break;
        // Shorter than the wording at open time, since a cut found while reading lies within a
        // packet.
        case WTAP_ERR_SHORT_READ:
            pktveil_cmdarg_err("The %s appears to have been cut short in the middle of a packet.", f.c_str());
            break;
        case WTAP_ERR_BAD_FILE:
            pktveil_cmdarg_err("The %s appears to be damaged or corrupt.\n(%s)", f.c_str(), e);
            break;
        case WTAP_ERR_DECOMPRESS:
            pktveil_cmdarg_err("The %s cannot be decompressed; it may be damaged or corrupt.\n(%s)", f.c_str(), e);
            break;
        case WTAP_ERR_INTERNAL:
            pktveil_cmdarg_err("An internal error occurred while reading the %s.\n(%s)", f.c_str(), e);
            break;
        case WTAP_ERR_DECOMPRESSION_NOT_SUPPORTED:
            pktveil_cmdarg_err(
                "The %s cannot be decompressed; it is compressed in a way that we don't support.\n(%s)", f.c_str(), e);
            break;
        case k_err_malformed_record:
            pktveil_cmdarg_err("%s contains a malformed record.\n(%s)", f.c_str(), e);
            break;
        default:
            pktveil_cmdarg_err("An error occurred while reading the %s: %s.", f.c_str(), wtap_strerror(err));
            break;
    }
    // The single exit of the function, so this one call covers every case.
    g_free(err_info);
}

// Has to name up to two files: trouble with the output, such as a full disk, names out_path, while
// trouble with one record names the frame and the input it came from.
void cfile_write_failure(const char* in_path, const char* out_path, int err, gchar* err_info, guint32 frame,
                         int file_type) {
    const std::string out = output_name(out_path);
    // Starts with a space so that it can follow "Frame" or "Record" directly. Frame 12 of a.pcap
    // gives: Frame 12 of file "a.pcap" has a network type and so on. Without an input path it is
    // empty and the sentence reads "Frame has".
    const std::string r =
        in_path != nullptr ? printf_string(" %lu of %s", static_cast<unsigned long>(frame), input_name(in_path).c_str())
                           : std::string();
    const char* e = info_or_default(err_info);
    const char* type_name = wtap_file_type_subtype_name(file_type);
    // The description is the longer, readable name of the format; only the message about differing
    // network types uses it, the others use the short name.
    const char* type_desc = wtap_file_type_subtype_description(file_type);
    if (type_name == nullptr) type_name = "unknown";
    if (type_desc == nullptr) type_desc = "unknown";
    // System errors and library codes share this switch; their opposite signs keep the case values
    // apart.
    switch (err) {
        case k_err_no_space:
            pktveil_cmdarg_err(
                "Not all the packets could be written to the %s because there is no space left on the file system.",
                out.c_str());
            break;
        case k_err_quota:
            pktveil_cmdarg_err(
                "Not all the packets could be written to the %s because you are too close to, or over your disk "
                "quota.",
                out.c_str());
            break;
        case WTAP_ERR_UNWRITABLE_ENCAP:
            pktveil_cmdarg_err("Frame%s has a network type that can't be saved in a \"%s\" file.", r.c_str(),
                               type_name);
            break;
        case WTAP_ERR_ENCAP_PER_PACKET_UNSUPPORTED:
            pktveil_cmdarg_err(
                "Frame%s has a network type that differs from the network type of earlier packets, which isn't "
                "supported in a \"%s\" file.",
                r.c_str(), type_desc);
            break;
        case WTAP_ERR_SHORT_WRITE:
            pktveil_cmdarg_err("A full write couldn't be done to the %s.", out.c_str());
            break;
        case WTAP_ERR_INTERNAL:
            pktveil_cmdarg_err("An internal error occurred while writing record%s to the %s.\n(%s)", r.c_str(),
                               out.c_str(), e);
            break;
        case WTAP_ERR_PACKET_TOO_LARGE:
            pktveil_cmdarg_err("Frame%s is larger than %s supports in a \"%s\" file.", r.c_str(), program(),
                               type_name);
            break;
        // For record types and record data the detail text is printed too, since the code alone
        // does not tell what the format refused.
        case WTAP_ERR_UNWRITABLE_REC_TYPE:
            pktveil_cmdarg_err("Record%s has a record type that can't be saved in a \"%s\" file.\n(%s)", r.c_str(),
                               type_name, e);
            break;
        case WTAP_ERR_UNWRITABLE_REC_DATA:
            pktveil_cmdarg_err("Record%s has data that can't be saved in a \"%s\" file.\n(%s)", r.c_str(),
                               type_name, e);
            break;
        default:
            pktveil_cmdarg_err("An error occurred while writing to the %s: %s.", out.c_str(), wtap_strerror(err));
            break;
    }
    g_free(err_info);
}

// Written data can still be pending when a file is closed, so a full disk or quota may first show
// up here. That is why those two cases repeat the wording of cfile_write_failure.
void cfile_close_failure(const char* path, int err, gchar* err_info) {
    const std::string f = output_name(path);
    const char* e = info_or_default(err_info);
    switch (err) {
        case k_err_no_space:
            pktveil_cmdarg_err(
                "Not all the packets could be written to the %s because there is no space left on the file system.",
                f.c_str());
            break;
        case k_err_quota:
            pktveil_cmdarg_err(
                "Not all the packets could be written to the %s because you are too close to, or over your disk "
                "quota.",
                f.c_str());
            break;
        case WTAP_ERR_CANT_CLOSE:
            pktveil_cmdarg_err("The %s couldn't be closed for some unknown reason.", f.c_str());
            break;
        case WTAP_ERR_SHORT_WRITE:
            pktveil_cmdarg_err("A full write couldn't be done to the %s.", f.c_str());
            break;
        case WTAP_ERR_INTERNAL:
            pktveil_cmdarg_err("An internal error occurred closing the file \"%s\".\n(%s)", path, e);
            break;
        default:
            pktveil_cmdarg_err("An error occurred while closing the file %s: %s.", path, wtap_strerror(err));
            break;
    }
    g_free(err_info);
}

// The release's routine table has no rename slot; renames are reported through pktveil_report_rename_failure.
const report_message_routines k_routines = {
    vfailure,           vfailure,        open_failure,       read_failure,        write_failure,
    cfile_open_failure, cfile_dump_open_failure, cfile_read_failure, cfile_write_failure, cfile_close_failure,
};

// An empty string becomes null so that info_or_default prints its placeholder instead of empty
// parentheses. Other text is copied with g_strdup because the handler releases it with g_free,
// which must not be given memory owned by a std::string.
gchar* dup_info(const std::string& info) { return info.empty() ? nullptr : g_strdup(info.c_str()); }

}  // namespace

// Must run before the file-related report functions below are used, since they reach the handlers
// only through this table. The table has static storage, so the pointer stays valid for the life
// of the process.
void pktveil_register_report_routines() { init_report_message("pktveil", &k_routines); }

// Prints without going through the library's table, so it works before registration as well. The
// format must be a literal or otherwise controlled by the program, with user text passed as an
// argument.
void pktveil_report_failure(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    pktveil_vcmdarg_err(format, ap);
    va_end(ap);
}

// Takes the same route as pktveil_report_failure, so nothing in the output marks the message as a
// warning; the wording has to do that.
void pktveil_report_warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    pktveil_vcmdarg_err(format, ap);
    va_end(ap);
}

// Passes a fresh copy of the details, which cfile_open_failure frees; the caller keeps its own
// string. The other cfile wrappers below work the same way.
void pktveil_report_cfile_open_failure(const char* path, int err, const std::string& err_info) {
    report_cfile_open_failure(path, err, dup_info(err_info));
}

void pktveil_report_cfile_dump_open_failure(const char* path, int err, const std::string& err_info,
                                            int file_type) {
    report_cfile_dump_open_failure(path, err, dup_info(err_info), file_type);
}

void pktveil_report_cfile_read_failure(const char* path, int err, const std::string& err_info) {
    report_cfile_read_failure(path, err, dup_info(err_info));
}

// in_path may be null when the frame has no input file to name; the message then leaves out the
// frame number too. The number is narrowed to 32 bits, the width the library's routine takes.
void pktveil_report_cfile_write_failure(const char* in_path, const char* out_path, int err,
                                        const std::string& err_info, unsigned long frame_number, int file_type) {
    report_cfile_write_failure(in_path, out_path, err, dup_info(err_info), static_cast<guint32>(frame_number),
                               file_type);
}

void pktveil_report_cfile_close_failure(const char* path, int err, const std::string& err_info) {
    report_cfile_close_failure(path, err, dup_info(err_info));
}

// The flag only selects the wording, for reading or for writing; err must be an errno value.
void pktveil_report_open_failure(const char* path, int err, bool for_writing) {
    report_open_failure(path, err, for_writing ? TRUE : FALSE);
}

void pktveil_report_read_failure(const char* path, int err) { report_read_failure(path, err); }

void pktveil_report_write_failure(const char* path, int err) { report_write_failure(path, err); }

// Prints directly because the table has no slot for renames. err is the errno of the failed
// rename, so the caller must save it before other calls can overwrite it.
void pktveil_report_rename_failure(const char* old_path, const char* new_path, int err) {
    pktveil_cmdarg_err("An error occurred while renaming the file \"%s\" to \"%s\": %s.", old_path, new_path,
                       g_strerror(err));
}
