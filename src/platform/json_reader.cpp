// Adapter over the utility library's JSON tokenizer (json_parse) and string decoder.
#include "platform/json_reader.h"

#include <wireshark.h>
#include <wsutil/wsjson.h>

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// The tokenizer finds the opening token of every closing bracket by walking back over all tokens made
// since, which costs time proportional to the square of the nesting depth: a few hundred kilobytes of
// brackets would stall it for minutes. No document the tool reads nests anywhere near this deep.
constexpr int kMaxDepth = 256;

bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The tokenizer is lenient: it takes trailing commas, missing commas and values, and any text after
// the first value (a second document, a stray comma) without a word. A rules file with such a
// mistake would be read as something other than what its author wrote, so the text is first checked
// against the JSON grammar (RFC 8259). Recursion is bounded by the nesting check that runs before.
class strict_json {
  public:
    explicit strict_json(std::string_view text) : t_(text) {}

    bool document() {
        skip_space();
        if (!value()) return false;
        skip_space();
        return i_ == t_.size();
    }

  private:
    void skip_space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool digits() {
        const std::size_t from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > from;
    }
    bool number() {
        (void)eat('-');
        if (eat('0')) {
            // no leading zeros
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (!eat('+')) (void)eat('-');
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (!eat('"')) return false;
        while (i_ < t_.size()) {
            const unsigned char c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i_ >= t_.size()) return false;
            const char e = t_[i_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i_) {
                    if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    template <typename Member>
    bool sequence(char close, Member member) {
        skip_space();
        if (eat(close)) return true;
        for (;;) {
            if (!member()) return false;
            skip_space();
            if (eat(close)) return true;
            if (!eat(',')) return false;
            skip_space();
        }
    }
    bool value() {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '{':
                ++i_;
                return sequence('}', [this] {
                    if (!string()) return false;
                    skip_space();
                    if (!eat(':')) return false;
                    skip_space();
                    return value();
                });
            case '[':
                ++i_;
                return sequence(']', [this] { return value(); });
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

bool valid_index(const pktveil_json_document& doc, int tok) {
    return tok >= 0 && static_cast<std::size_t>(tok) < doc.tokens.size();
}

// Calls `visit(name token, value token)` for the direct members of object `obj` in order until it returns
// true; returns that value token, or -1.
template <typename Visit>
int find_in_members(const pktveil_json_document& doc, int obj, Visit visit) {
    if (!valid_index(doc, obj) || doc.tokens[static_cast<std::size_t>(obj)].kind != PKTVEIL_JSON_OBJECT)
        return -1;
    const int count = static_cast<int>(doc.tokens.size());
    int cur = obj + 1;
    for (int n = 0; n < doc.tokens[static_cast<std::size_t>(obj)].size && cur < count; ++n) {
        const pktveil_json_token& key = doc.tokens[static_cast<std::size_t>(cur)];
        // A name without a value (the tokenizer accepts some such malformed inputs) is no member.
        if (key.kind == PKTVEIL_JSON_STRING && key.size == 1 && cur + 1 < count && visit(cur, cur + 1)) {
            return cur + 1;
        }
        cur = pktveil_json_skip(doc, cur);
    }
    return -1;
}

}  // namespace

pktveil_json_parse_status pktveil_json_parse(pktveil_json_document& doc, std::string text) {
    doc.tokens.clear();
    doc.text = std::move(text);
    // The tokenizer measures the text with strlen: a NUL byte would silently hide the rest of the file.
    if (doc.text.find('\0') != std::string::npos) return PKTVEIL_JSON_COUNT_FAILED;
    if (!nesting_within_limit(doc.text)) return PKTVEIL_JSON_COUNT_FAILED;
    const int count = json_parse(doc.text.c_str(), nullptr, 0);
    if (count <= 0) return PKTVEIL_JSON_COUNT_FAILED;
    std::vector<jsmntok_t> raw(static_cast<std::size_t>(count));
    const int filled = json_parse(doc.text.c_str(), raw.data(), static_cast<unsigned int>(count));
    if (filled != count) return PKTVEIL_JSON_TOKENIZE_FAILED;
    if (!strict_json(doc.text).document()) return PKTVEIL_JSON_COUNT_FAILED;
    doc.tokens.reserve(raw.size());
    for (const jsmntok_t& t : raw) {
        doc.tokens.push_back({static_cast<pktveil_json_kind>(t.type), t.start, t.end, t.size});
    }
    return PKTVEIL_JSON_PARSED;
}

pktveil_json_kind pktveil_json_kind_of(const pktveil_json_document& doc, int tok) {
    return valid_index(doc, tok) ? doc.tokens[static_cast<std::size_t>(tok)].kind : PKTVEIL_JSON_UNDEFINED;
}

int pktveil_json_skip(const pktveil_json_document& doc, int tok) {
    // Iterative: a deeply nested document must not exhaust the stack.
    const int count = static_cast<int>(doc.tokens.size());
    if (tok < 0 || tok >= count) return count;
    long pending = 1;
    int i = tok;
    while (pending > 0 && i < count) {
        pending += doc.tokens[static_cast<std::size_t>(i)].size - 1;
        ++i;
    }
    return i;
}

std::vector<std::pair<std::string_view, int>> pktveil_json_object_members(const pktveil_json_document& doc,
                                                                          int obj) {
    std::vector<std::pair<std::string_view, int>> members;
    (void)find_in_members(doc, obj, [&](int name, int value) {
        members.emplace_back(pktveil_json_raw_text(doc, name), value);
        return false;
    });
    return members;
}

std::vector<int> pktveil_json_array_elements(const pktveil_json_document& doc, int arr) {
    std::vector<int> elements;
    if (pktveil_json_kind_of(doc, arr) != PKTVEIL_JSON_ARRAY) return elements;
    const int count = static_cast<int>(doc.tokens.size());
    int cur = arr + 1;
    for (int n = 0; n < doc.tokens[static_cast<std::size_t>(arr)].size && cur < count; ++n) {
        elements.push_back(cur);
        cur = pktveil_json_skip(doc, cur);
    }
    return elements;
}

int pktveil_json_find_member(const pktveil_json_document& doc, int obj, std::string_view name,
                             pktveil_json_kind kind) {
    return find_in_members(doc, obj, [&](int key, int value) {
        return pktveil_json_raw_text(doc, key) == name && pktveil_json_kind_of(doc, value) == kind;
    });
}

int pktveil_json_member_object(const pktveil_json_document& doc, int obj, std::string_view name) {
    return pktveil_json_find_member(doc, obj, name, PKTVEIL_JSON_OBJECT);
}

int pktveil_json_member_array(const pktveil_json_document& doc, int obj, std::string_view name) {
    return pktveil_json_find_member(doc, obj, name, PKTVEIL_JSON_ARRAY);
}

std::optional<std::string> pktveil_json_member_string(const pktveil_json_document& doc, int obj,
                                                      std::string_view name) {
    const int tok = pktveil_json_find_member(doc, obj, name, PKTVEIL_JSON_STRING);
    if (tok < 0) return std::nullopt;
    return pktveil_json_string_value(doc, tok);
}

std::optional<bool> pktveil_json_member_bool(const pktveil_json_document& doc, int obj,
                                             std::string_view name) {
    const int tok = find_in_members(doc, obj, [&](int key, int value) {
        if (pktveil_json_raw_text(doc, key) != name ||
            pktveil_json_kind_of(doc, value) != PKTVEIL_JSON_PRIMITIVE) {
            return false;
        }
        const std::string_view literal = pktveil_json_raw_text(doc, value);
        return literal == "true" || literal == "false";
    });
    if (tok < 0) return std::nullopt;
    return pktveil_json_raw_text(doc, tok) == "true";
}

std::string_view pktveil_json_raw_text(const pktveil_json_document& doc, int tok) {
    if (!valid_index(doc, tok)) return {};
    const pktveil_json_token& t = doc.tokens[static_cast<std::size_t>(tok)];
    if (t.start < 0 || t.end < t.start || static_cast<std::size_t>(t.end) > doc.text.size()) return {};
    return std::string_view(doc.text).substr(static_cast<std::size_t>(t.start),
                                             static_cast<std::size_t>(t.end - t.start));
}

std::optional<std::string> pktveil_json_string_value(const pktveil_json_document& doc, int tok) {
    if (pktveil_json_kind_of(doc, tok) != PKTVEIL_JSON_STRING) return std::nullopt;
    std::string value(pktveil_json_raw_text(doc, tok));
    // Decoding only shortens the text; a decoded \u0000 ends the value as it would for the library.
    if (!json_decode_string_inplace(value.data())) return std::nullopt;
    value.resize(std::strlen(value.c_str()));
    return value;
}
