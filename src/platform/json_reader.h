#pragma once
// JSON documents read with the utility library's token-based reader; tokens are addressed by index.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum pktveil_json_kind : int {
    PKTVEIL_JSON_UNDEFINED = 0,
    PKTVEIL_JSON_OBJECT = 1,
    PKTVEIL_JSON_ARRAY = 2,
    PKTVEIL_JSON_STRING = 3,
    PKTVEIL_JSON_PRIMITIVE = 4,  // number, true, false, null
};

enum pktveil_json_parse_status : int {
    PKTVEIL_JSON_PARSED = 0,
    PKTVEIL_JSON_COUNT_FAILED = 1,     // first pass found no tokens or an error
    PKTVEIL_JSON_TOKENIZE_FAILED = 2,  // second pass into the token array failed
};

// One token as the reader reports it: byte offsets [start, end) in the text, number of direct children
// (members of an object, elements of an array, 1 for a member name followed by its value).
struct pktveil_json_token {
    pktveil_json_kind kind = PKTVEIL_JSON_UNDEFINED;
    int start = 0;
    int end = 0;
    int size = 0;
};

struct pktveil_json_document {
    std::string text;
    std::vector<pktveil_json_token> tokens;  // token 0 is the root
};

// Tokenizes `text` in two passes (count, then fill). Text with a NUL byte or nested more than 256 levels
// deep is refused before the first pass; text the tokenizer takes that is not one JSON value (RFC 8259)
// with nothing but white space after it (a trailing comma, a second document) is refused after the
// second, with the first pass's status.
[[nodiscard]] pktveil_json_parse_status pktveil_json_parse(pktveil_json_document& doc, std::string text);

// Kind of token `tok`, PKTVEIL_JSON_UNDEFINED for an index out of range.
[[nodiscard]] pktveil_json_kind pktveil_json_kind_of(const pktveil_json_document& doc, int tok);
// Index of the token after the whole subtree of `tok` (doc.tokens.size() at the end).
[[nodiscard]] int pktveil_json_skip(const pktveil_json_document& doc, int tok);
// Members of object `obj` in document order: (raw name, value token index).
[[nodiscard]] std::vector<std::pair<std::string_view, int>> pktveil_json_object_members(
    const pktveil_json_document& doc, int obj);
// Elements of array `arr` in order (empty when `arr` is not an array).
[[nodiscard]] std::vector<int> pktveil_json_array_elements(const pktveil_json_document& doc, int arr);

// First direct member of object `obj` named `name` whose value has kind `kind`; -1 when there is none.
[[nodiscard]] int pktveil_json_find_member(const pktveil_json_document& doc, int obj, std::string_view name,
                                           pktveil_json_kind kind);
// Member object / array of `obj` (-1 when absent or of another kind).
[[nodiscard]] int pktveil_json_member_object(const pktveil_json_document& doc, int obj,
                                             std::string_view name);
[[nodiscard]] int pktveil_json_member_array(const pktveil_json_document& doc, int obj, std::string_view name);
// String member of `obj` with its JSON escapes decoded; nullopt when absent, not a string or badly escaped.
[[nodiscard]] std::optional<std::string> pktveil_json_member_string(const pktveil_json_document& doc, int obj,
                                                                    std::string_view name);
// Boolean member of `obj` (the literal true or false); nullopt when absent or not a boolean.
[[nodiscard]] std::optional<bool> pktveil_json_member_bool(const pktveil_json_document& doc, int obj,
                                                           std::string_view name);
// The characters of token `tok` as written (between the quotes for a string), without decoding.
[[nodiscard]] std::string_view pktveil_json_raw_text(const pktveil_json_document& doc, int tok);
// Decoded value of string token `tok`; nullopt when it is not a string or badly escaped.
[[nodiscard]] std::optional<std::string> pktveil_json_string_value(const pktveil_json_document& doc, int tok);
