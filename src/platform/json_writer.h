#pragma once
// Compact JSON documents written by the utility library's JSON writer, into a stream or a string.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct pktveil_json_writer_state;  // the library's writer record, kept out of callers' sight
struct pktveil_json_writer_state_deleter {
    void operator()(pktveil_json_writer_state* state) const;
};

struct pktveil_json_writer {
    std::unique_ptr<pktveil_json_writer_state, pktveil_json_writer_state_deleter> state;
};

// Writer appending to an open stream (not closed by the writer).
[[nodiscard]] pktveil_json_writer pktveil_json_writer_to_file(std::FILE* out);
// Writer collecting the text in memory; read it with pktveil_json_writer_text.
[[nodiscard]] pktveil_json_writer pktveil_json_writer_to_string();
// Text written so far by a string writer (empty for a stream writer).
[[nodiscard]] std::string pktveil_json_writer_text(const pktveil_json_writer& writer);

void pktveil_json_begin_object(pktveil_json_writer& writer);
void pktveil_json_end_object(pktveil_json_writer& writer);
void pktveil_json_begin_array(pktveil_json_writer& writer);
void pktveil_json_end_array(pktveil_json_writer& writer);
// Names the next member of the current object.
void pktveil_json_member(pktveil_json_writer& writer, std::string_view name);
// String value with JSON escaping; text after an embedded NUL byte is not written.
void pktveil_json_value_string(pktveil_json_writer& writer, std::string_view value);
// String value, or null when `value` is null.
void pktveil_json_value_string_or_null(pktveil_json_writer& writer, const char* value);
void pktveil_json_value_null(pktveil_json_writer& writer);
void pktveil_json_value_bool(pktveil_json_writer& writer, bool value);
void pktveil_json_value_u64(pktveil_json_writer& writer, std::uint64_t value);
void pktveil_json_value_i64(pktveil_json_writer& writer, std::int64_t value);
// Ends the document (the library appends a line feed); false when objects or arrays are still open.
[[nodiscard]] bool pktveil_json_finish(pktveil_json_writer& writer);
