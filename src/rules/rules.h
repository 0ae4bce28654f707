#pragma once
// Rules document loader and built-in profile.

struct pktveil_rules_state {
    // rules, exact and type indexes, primed field ids, SIP and Diameter lists
};
