// JSON the tool writes is UTF-8 whatever bytes a packet field held.

#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string written(std::string_view value) {
    pktveil_json_writer w = pktveil_json_writer_to_string();
    pktveil_json_begin_object(w);
    pktveil_json_member(w, "v");
    pktveil_json_value_string(w, value);
    pktveil_json_end_object(w);
    return pktveil_json_writer_text(w);
}

TEST(JsonWriter, TextsAreWrittenAsUtf8) {
    struct row {
        std::string_view value;
        std::string_view json;
    };
    const row rows[] = {
        {"plain", R"({"v":"plain"})"},
        {"caf\xc3\xa9", "{\"v\":\"caf\xc3\xa9\"}"},                  // already UTF-8: unchanged
        {"Lj\xf6\x9f", "{\"v\":\"Lj\xc3\xb6\xc2\x9f\"}"},            // raw bytes: read as Latin-1
        {std::string_view("ab\0cd", 5), R"({"v":"ab"})"},            // the library stops at NUL
    };
    for (const auto& r : rows) EXPECT_EQ(written(r.value), r.json);
}

}  // namespace
