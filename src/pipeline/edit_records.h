#pragma once
// Field spans, patched ranges and the edit records of the current file.

struct pktveil_edit_ledger {
    // edit records and the per-packet index
};
