// Thin adapter over the utility library's json_dumper.
#include "platform/json_writer.h"

#include <wireshark.h>
#include <wsutil/json_dumper.h>

#include <cinttypes>

// Passes JSON building calls on to one json_dumper record, which holds the nesting state between
// calls. A writer starts with either a stream or a growing string as its output, and that choice
// decides whether text can be read back and what the deleter has to release. Names and strings are
// made valid UTF-8 on the way in, while numbers, booleans and null go out as unquoted literals.
// Inside an object a member name must come before its value, and finishing comes last.
struct pktveil_json_writer_state {
    json_dumper dumper{};
};

// Defined here because the state type is complete only in this file. The string buffer is freed
// with its characters; a stream is left open for its owner.
void pktveil_json_writer_state_deleter::operator()(pktveil_json_writer_state* state) const {
    if (state == nullptr) return;
    if (state->dumper.output_string != nullptr) g_string_free(state->dumper.output_string, TRUE);
    delete state;
}

namespace {

json_dumper* dumper_of(pktveil_json_writer& writer) { return &writer.state->dumper; }

}  // namespace

pktveil_json_writer pktveil_json_writer_to_file(std::FILE* out) {
    pktveil_json_writer writer{std::unique_ptr<pktveil_json_writer_state, pktveil_json_writer_state_deleter>(
        new pktveil_json_writer_state())};
    writer.state->dumper.output_file = out;
    return writer;
}

pktveil_json_writer pktveil_json_writer_to_string() {
    pktveil_json_writer writer{std::unique_ptr<pktveil_json_writer_state, pktveil_json_writer_state_deleter>(
        new pktveil_json_writer_state())};
    // A non-null string marks this as a string writer, both for reading the text back and for the
    // deleter.
    writer.state->dumper.output_string = g_string_new(nullptr);
    return writer;
}

std::string pktveil_json_writer_text(const pktveil_json_writer& writer) {
    const GString* text = writer.state->dumper.output_string;
    if (text == nullptr) return {};
    // Copies by stored length, so the result stays valid after further writes or the writer's end.
    return std::string(text->str, text->len);
}

void pktveil_json_begin_object(pktveil_json_writer& writer) { json_dumper_begin_object(dumper_of(writer)); }
void pktveil_json_end_object(pktveil_json_writer& writer) { json_dumper_end_object(dumper_of(writer)); }
void pktveil_json_begin_array(pktveil_json_writer& writer) { json_dumper_begin_array(dumper_of(writer)); }
void pktveil_json_end_array(pktveil_json_writer& writer) { json_dumper_end_array(dumper_of(writer)); }

namespace {

// The library takes NUL-terminated text and copies bytes as they are; JSON must be UTF-8, so a text
// that is not (raw bytes of a packet field) is read as Latin-1, each byte becoming its code point.
std::string json_text(std::string_view text) {
    // Without a NUL, find returns npos and substr keeps the whole text.
    std::string copy(text.substr(0, text.find('\0')));
    if (g_utf8_validate(copy.data(), static_cast<gssize>(copy.size()), nullptr)) return copy;
    std::string utf8;
    // No byte grows to more than two, so this reservation suffices.
    utf8.reserve(copy.size() * 2);
    for (const unsigned char c : copy) {
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else {
            // Byte 0xE9, for example, becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29), the UTF-8
            // form of U+00E9. One invalid byte sends the whole text through this loop, valid
            // multibyte sequences included.
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

}  // namespace

void pktveil_json_member(pktveil_json_writer& writer, std::string_view name) {
    json_dumper_set_member_name(dumper_of(writer), json_text(name).c_str());
}

void pktveil_json_value_string(pktveil_json_writer& writer, std::string_view value) {
    json_dumper_value_string(dumper_of(writer), json_text(value).c_str());
}

void pktveil_json_value_string_or_null(pktveil_json_writer& writer, const char* value) {
    // Must be tested before json_text, since a string_view cannot be built from a null pointer.
    if (value == nullptr) {
        pktveil_json_value_null(writer);
        return;
    }
    json_dumper_value_string(dumper_of(writer), json_text(value).c_str());
}

void pktveil_json_value_null(pktveil_json_writer& writer) {
    json_dumper_value_anyf(dumper_of(writer), "null");
}

void pktveil_json_value_bool(pktveil_json_writer& writer, bool value) {
    json_dumper_value_anyf(dumper_of(writer), "%s", value ? "true" : "false");
}

void pktveil_json_value_u64(pktveil_json_writer& writer, std::uint64_t value) {
    // Printed as an integer, so the full 64-bit range keeps its exact digits.
    json_dumper_value_anyf(dumper_of(writer), "%" PRIu64, value);
}

void pktveil_json_value_i64(pktveil_json_writer& writer, std::int64_t value) {
    json_dumper_value_anyf(dumper_of(writer), "%" PRId64, value);
}

bool pktveil_json_finish(pktveil_json_writer& writer) {
    return json_dumper_finish(dumper_of(writer)) != FALSE;
}
