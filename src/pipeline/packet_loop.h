#pragma once
// Per-packet loop with its queue of held-back packets.

struct pktveil_loop_state {
    // held-back packets, frame index, modified and structured frames
};
