#pragma once
// Registry of every original-to-pseudonym mapping and the mapping report.

struct pktveil_mapping_registry {
    // map entries and their index
};
