#pragma once
// Routes dissected fields to the rule's transform.

struct pktveil_coverage_state {
    // fields already reported by the coverage scan
};
