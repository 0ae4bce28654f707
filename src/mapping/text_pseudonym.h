#pragma once
// Same-length, shape-preserving text and host-name pseudonyms.

struct pktveil_text_tables {
    // text mappings, reverse index, family counters, known raw texts, forbidden literals, params
};
