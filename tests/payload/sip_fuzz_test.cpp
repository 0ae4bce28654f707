// Bad SIP input: the cases a broken or hostile peer sends, then a deterministic mutation loop over SIP
// messages. Every packet keeps its length; ASan and UBSan watch every read and write.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "payload/sip_flows.h"
#include "payload/sip_fuzz_harness.h"

namespace {

// A request dense with syntax the rewriters must parse: a bracketed IPv6 host, an IPv4 address
// glued to a port in Call-ID, a semicolon inside quotes, a URN in angle brackets inside quotes,
// and an SDP body. With so many delimiters, even a small mutation is likely to disturb one.
const std::string kSeed =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK776asdhds;received=192.0.2.1\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:+14155550123@atlanta.example.com;user=phone>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@192.0.2.15060\r\n"
    "History-Info: <tel:+4930123456;phone-context=ims.example.net>;index=1.1\r\n"
    "P-Charging-Vector: icid-value=\"AyRE;x\";orig-ioi=Type 3 home.example.net;o-sid=rtc, a1\r\n"
    "Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", uri=\"sip:x\"\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>;+sip.instance=\"<urn:gsma:imei:35209900-176148-1>\"\r\n"
    "Content-Length: 44\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 198.51.100.3\r\nc=IN IP6 ::1\r\n";

std::vector<std::uint8_t> input(std::uint8_t options, const std::string& payload) {
    // The braces matter: they make a vector holding the one option byte, while parentheses would
    // make that many zero bytes. The harness strips this byte before it builds the frame.
    std::vector<std::uint8_t> in{options};
    in.insert(in.end(), payload.begin(), payload.end());
    return in;
}

// Kept as an array because building a std::string from the bare literal would stop at the first
// NUL. The user of this array passes sizeof minus one, which drops only the terminator.
constexpr char kNul[] = "INVITE sip:a@b SIP/2.0\r\nFrom: <sip:\0x@\0.example.com>\r\n\0\r\n\r\n";

TEST(SipBadInput, BrokenMessagesKeepTheirLength) {
    pktveil_run_context run;
    pktveil_sip_fuzz_setup(run);
    const std::string long_line = "X-Long: " + std::string(64 * 1024, 'a') + ".example.com\r\n";
    const std::string cases[] = {
        "INVITE",                                                 // truncated start line
        "INVITE sip:",                                            //
        "SIP/2.0 ",                                               //
        "INVITE sip:a@b SIP/2.0\r\nNo colon here\r\nTo\r\n\r\n",  // headers without colon
        "INVITE sip:a@b SIP/2.0\r\nTo: <sip:c@d.example.com>,\r\n <sip:e@f.example.com>\r\n\t;tag=1\r\n\r\n",
        "INVITE sip:a@b SIP/2.0\r\n" + long_line + "\r\n",  // a 64 KiB header line
        std::string(kNul, sizeof kNul - 1),                 // NUL bytes
        "INVITE sip:a@b SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\nshort",  // a lying length
        "\r\n\r\n\n\n\r\r",
        ":::",
        "@@@",
        "sip:",
        "tel:+",
        "%2B1234567",
        "[:::]",
        "a=b;c=\"\"\"",
        "o-sid=\"",
        std::string(3000, '\n'),
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP ;branch=\r\nVia: ,,,\r\n\r\n",
    };
    for (const std::string& c : cases) {
        // Bit 0 selects TCP and bit 1 marks the packet as decoded SIP, so 0 to 3 covers each
        // combination. The run is shared, so later inputs also meet the state that earlier ones
        // left.
        for (std::uint8_t options : {0, 1, 2, 3}) {
            EXPECT_TRUE(pktveil_sip_fuzz_one(run, input(options, c))) << c.substr(0, 80);
        }
    }
}

TEST(SipBadInput, LyingContentLengthDoesNotHoldBytesForever) {
    pktveil_run_context run;
    pktveil_sip_fuzz_setup(run);
    const std::string head = "INVITE sip:a@b.example.com SIP/2.0\r\nContent-Length: 200000\r\n\r\n";
    std::uint32_t seq = 1;
    for (int i = 0; i < 400; ++i) {
        // The head promises 200000 body bytes, and the 399 segments after it carry 399000, so the
        // flow goes well past the claimed end.
        const std::string payload = i == 0 ? head : std::string(1000, 'x');
        pktveil_test_packet p(run, pktveil_test_tcp_frame(40000, 6060, pktveil_test_bytes(payload), seq),
                              static_cast<std::uint32_t>(i + 1));
        ASSERT_TRUE(pktveil_apply_sip_payload_token_rewrites(p.pkt));
        // Each segment starts where the last one ended: the head is 62 bytes, so the second
        // segment has sequence number 63. A gap would test reordering instead of buffering.
        seq += static_cast<std::uint32_t>(payload.size());
        ASSERT_TRUE(run.sip_flows != nullptr);
        for (const auto& [key, flow] : run.sip_flows->flows) {
            // Checked after every segment, not just at the end. The extra 1000 is one payload, the
            // most a stream may stand above the cap.
            ASSERT_LE(flow.stream.size(), PKTVEIL_SIP_MAX_FLOW_BYTES + 1000);
        }
    }
    // Many flows: the oldest are dropped.
    for (std::uint16_t port = 1; port <= 400; ++port) {
        pktveil_test_packet p(run, pktveil_test_tcp_frame(port, 6060, pktveil_test_bytes(head)),
                              1000u + port);
        ASSERT_TRUE(pktveil_apply_sip_payload_token_rewrites(p.pkt));
    }
    EXPECT_LE(run.sip_flows->flows.size(), PKTVEIL_SIP_MAX_FLOWS);
}

TEST(SipBadInput, MutationLoop) {
    // The fixed seed makes a build replay the same inputs, so a failure can be reproduced.
    std::mt19937 rng(16);
    // The full stop after \0 ends the octal escape; a digit there would be read as part of it.
    constexpr char kAlphabet[] = "\r\n :;,@<>\"=+%[]\0.09aZ-";
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    std::unique_ptr<pktveil_run_context> run;
    for (int i = 0; i < 3000; ++i) {
        // Flow state and mappings build up over 500 inputs, then a new run starts, six in all. The
        // first pass through the loop creates one, so the pointer is set before its first use.
        if (i % 500 == 0) {
            run = std::make_unique<pktveil_run_context>();
            pktveil_sip_fuzz_setup(*run);
        }
        std::string m = kSeed;
        const int edits = 1 + static_cast<int>(rng() % 8);
        // An erase or a truncation at position 0 can empty the message, and the modulo by its size
        // below would then divide by zero.
        for (int e = 0; e < edits && !m.empty(); ++e) {
            const std::size_t at = rng() % m.size();
            switch (rng() % 5) {
                case 0:
                    m[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    m.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                case 2:
                    m.erase(at, 1 + rng() % 8);
                    break;
                case 3:
                    // substr returns a copy, so the message can be inserted into itself; up to 39
                    // bytes are repeated.
                    m.insert(at, m.substr(rng() % m.size(), rng() % 40));
                    break;
                default:
                    m.resize(at);
                    break;
            }
        }
        ASSERT_TRUE(pktveil_sip_fuzz_one(*run, input(static_cast<std::uint8_t>(rng()), m))) << m;
    }
}

}  // namespace
