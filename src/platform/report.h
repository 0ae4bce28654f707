#pragma once
// Failure reporting: the routines the utility library dispatches report_failure and the capture-file
// failure reports to, and plain entry points for the rest of the tool. All write through the
// command-line error reporter (standard error).

#include <string>

// Registers the tool's report routines with the program name "pktveil" (done by pktveil_engine_start).
void pktveil_register_report_routines();

// A general failure message, formatted as printf does.
void pktveil_report_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A general warning message (same channel as failures).
void pktveil_report_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The input capture could not be opened (library error code or system errno, library error text).
void pktveil_report_cfile_open_failure(const char* path, int err, const std::string& err_info);
// The output writer could not be opened for the given file type.
void pktveil_report_cfile_dump_open_failure(const char* path, int err, const std::string& err_info,
                                            int file_type);
// Reading the input ended with an error.
void pktveil_report_cfile_read_failure(const char* path, int err, const std::string& err_info);
// A record could not be written; in_path may be null; frame_number names the record.
void pktveil_report_cfile_write_failure(const char* in_path, const char* out_path, int err,
                                        const std::string& err_info, unsigned long frame_number,
                                        int file_type);
// The output could not be closed.
void pktveil_report_cfile_close_failure(const char* path, int err, const std::string& err_info);
// A plain file could not be opened, read, written or renamed (system errno).
void pktveil_report_open_failure(const char* path, int err, bool for_writing);
void pktveil_report_read_failure(const char* path, int err);
void pktveil_report_write_failure(const char* path, int err);
void pktveil_report_rename_failure(const char* old_path, const char* new_path, int err);
