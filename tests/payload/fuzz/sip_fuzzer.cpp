// libFuzzer target over the SIP message rewriter: any bytes as the payload of a UDP or TCP packet, run
// through the packet-level SIP pass, the continuation-fragment pass and the header-name restoration.
// The packet must keep its length and no byte outside it may be read or written (ASan and UBSan watch).
// Built and run by scripts/fuzz-sip.sh.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/run_context.h"
#include "payload/sip_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<pktveil_run_context> run;
    static unsigned calls = 0;
    // The mapping tables grow with every new value: start afresh now and then.
    if (!run || ++calls % 4096 == 0) {
        run = std::make_unique<pktveil_run_context>();
        pktveil_sip_fuzz_setup(*run);
    }
    if (!pktveil_sip_fuzz_one(*run, std::span<const std::uint8_t>(data, size))) __builtin_trap();
    return 0;
}
