// Built-in profile: exact document, written file, loading back, default-file choice, the explanation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rules_test_util.h"

namespace {

// Exercises the built-in rules document along three routes: loaded as text, written to disk and
// loaded by path, and chosen by the loader when no path is set. describe flattens a loaded run
// context into one string, so two routes are compared with a single equality. Tests that use
// relative file names first create a temp_cwd, because the loader looks for its default file in
// the current directory and would otherwise see whatever lies there. The other tests pin the
// stderr text of failed writes and the shape of the printed explanation.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A temporary directory that is also the current directory while it lives.
struct temp_cwd {
    // This initializer runs before the constructor body, so it records the directory that was
    // current before the switch.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path dir;
    temp_cwd() {
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // string literal.
        char templ[] = "/tmp/pktveil-rules-XXXXXX";
        dir = mkdtemp(templ);
        std::filesystem::current_path(dir);
    }
    ~temp_cwd() {
        // The order matters: the process leaves the directory before it is deleted, or later
        // relative paths would have no valid base.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }
};

// Everything the loader fills, as one comparable text.
std::string describe(const pktveil_run_context& run) {
    std::ostringstream out;
    const pktveil_rules_state& s = *run.rules;
    for (const auto& r : s.rules) {
        // One line per rule in load order, so a changed order shows up as a difference too. An
        // unset optional prints as "-".
        out << r->id.value_or("-") << '|' << r->match_kind << '|' << r->match_value << '|' << r->transform
            << '|' << r->mask_character << '|' << r->identity_group.value_or("-") << '|'
            << r->policy_class.value_or("-") << '\n';
    }
    for (int id : s.prime_fields) out << id << ',';
    // Whatever depends on the loaded rules stands before the "fail_closed=" label and the switches
    // after it. BuiltInLoadsSeventyEightRulesAndChangesNoSwitch cuts the text at that label, so
    // new items must go on the matching side.
    out << "\nexact=" << s.exact_rules.size() << " type=" << s.type_rules.size()
        << " loaded=" << run.rules_loaded << " fail_closed=" << run.fail_closed
        << " meta=" << run.preserve_name_resolution << run.preserve_decryption_secrets
        << run.preserve_comments << run.preserve_application_metadata << run.preserve_interface_metadata
        << run.preserve_address_info << " diag=" << run.coverage_scan << run.flag_unanonymized_fields
        << run.debug_spans << run.debug_raw_values << run.validate_output
        << " v4=" << run.ipv4_preserve_rfc1918_class << run.ipv4_preserve_loopback_class
        << run.ipv4_preserve_link_local_class << run.ipv4_preserve_multicast_class
        << run.ipv4_preserve_subnet_shape << run.ipv4_preserve_last_octet_special_cases
        << " v6=" << run.ipv6_preserve_ula_class << run.ipv6_preserve_link_local_class
        << run.ipv6_preserve_multicast_class << run.ipv6_preserve_prefix_shape
        << " helpers=" << run.sdp_inline_rewrites << run.sip_payload_rewrites << run.diameter_value_rewrites
        << run.diameter_unknown_vendor_rewrites << run.generic_payload_rewrites << run.rtp_silence_replacement
        << run.force_generic_payload_rewrite << run.named_value_rewrites << run.private_sip_vendor_rewrites
        << run.tel_text_rewrites << run.sip_header_restore;
    return out.str();
}

TEST(DefaultProfile, DocumentShape) {
    const std::string_view text = pktveil_builtin_rules_json();
    EXPECT_EQ(text.size(), 26735u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1037);  // 1,038 lines, none after the last brace
    EXPECT_EQ(text.back(), '}');
    // Both bounds are needed because char may be signed or not: a byte such as 0xC3 is negative in
    // the first case and above 0x7f in the second. NUL and DEL are refused as well.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7f; }));
}

TEST(DefaultProfile, BuiltInLoadsSeventyEightRulesAndChangesNoSwitch) {
    pktveil_rules_fixture loaded;
    ASSERT_TRUE(pktveil_load_rules_text(loaded.run, std::string(pktveil_builtin_rules_json())));
    EXPECT_EQ(loaded.run.rules_loaded, 78u);
    EXPECT_EQ(loaded.run.rules->rules.size(), 78u);
    // The two indexes together account for the total: 2 type rules and 76 exact rules make 78.
    EXPECT_EQ(loaded.run.rules->type_rules.size(), 2u);
    EXPECT_EQ(loaded.run.rules->exact_rules.size(), 76u);
    EXPECT_TRUE(loaded.diagnostics().empty());

    // Every switch the document reads equals the run context's default.
    pktveil_run_context fresh;
    const std::string before = describe(fresh);
    const std::string after = describe(loaded.run);
    // Only the tails are compared, since the rule lines and counts before the label are what the
    // load is meant to change.
    EXPECT_EQ(before.substr(before.find("fail_closed=")), after.substr(after.find("fail_closed=")));

    const pktveil_rules_state& s = *loaded.run.rules;
    // The four lookups each expect a different transform, so a loader that mixed up transform
    // names would be noticed.
    EXPECT_EQ(pktveil_find_exact_rule(s, "dhcp.server")->transform,
              PKTVEIL_TRANSFORM_SHAPE_PRESERVING_HOSTNAME);
    EXPECT_EQ(pktveil_find_exact_rule(s, "ntp.refid")->transform, PKTVEIL_TRANSFORM_PSEUDONYMIZE_BYTES);
    EXPECT_EQ(pktveil_find_exact_rule(s, "http.request.uri")->transform,
              PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT);
    EXPECT_EQ(pktveil_find_exact_rule(s, "dhcpv6.duidllt.link_layer_addr")->transform,
              PKTVEIL_TRANSFORM_ZERO_FILL);
    EXPECT_EQ(pktveil_find_type_rule(s, "FT_ETHER")->id, "all-ethernet-addresses");
    // Without a type rule for FT_IPv6, an IPv6 field gets a rule only if an exact rule names it.
    EXPECT_EQ(pktveil_find_type_rule(s, "FT_IPv6"), nullptr);
    // Primed: the registered fields of the exact rules, each once.
    EXPECT_EQ(s.prime_fields.size(), 76u);  // every exact field is registered by this engine
    EXPECT_NE(std::find(s.prime_fields.begin(), s.prime_fields.end(), pktveil_field_id("ip.src")),
              s.prime_fields.end());
}

TEST(DefaultProfile, WrittenFileIsTheDocumentAndLoadsTheSame) {
    temp_cwd cwd;
    ASSERT_EQ(pktveil_write_default_rules("written.json"), 0);
    const std::string written = read_file("written.json");
    EXPECT_EQ(written, pktveil_builtin_rules_json());

    // No rules path and no pktveil-rules.json here: the built-in profile.
    pktveil_rules_fixture builtin;
    ASSERT_TRUE(pktveil_load_rules(builtin.run));
    pktveil_rules_fixture from_file;
    // The name differs from pktveil-rules.json on purpose of the comparison: under that name the
    // load without a path would have picked up the same file.
    from_file.run.rules_path = (cwd.dir / "written.json").string();
    ASSERT_TRUE(pktveil_load_rules(from_file.run));
    EXPECT_EQ(from_file.run.rules_loaded, 78u);
    EXPECT_EQ(describe(builtin.run), describe(from_file.run));
}

TEST(DefaultProfile, WriteOverwritesAndReportsOpenFailure) {
    temp_cwd cwd;
    { std::ofstream("old.json") << std::string(40000, 'z'); }
    ASSERT_EQ(pktveil_write_default_rules("old.json"), 0);
    // The old file held 40,000 bytes. A write that did not truncate would leave its last 13,265
    // bytes in place and the size unchanged.
    EXPECT_EQ(std::filesystem::file_size("old.json"), 26735u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(pktveil_write_default_rules("missing-dir/rules.json"), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open default rules output: No such file or directory"), std::string::npos)
        << err;
    // A missing parent directory is an error for the writer, which must not create it.
    EXPECT_FALSE(std::filesystem::exists("missing-dir"));
}

TEST(DefaultProfile, WriteReportsFullDevice) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStderr();
    // Opening /dev/full succeeds and writing to it fails with ENOSPC. Output may sit in a buffer
    // until the flush, so the writer has to check for errors after its last write too.
    EXPECT_EQ(pktveil_write_default_rules("/dev/full"), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("default rules output: No space left on device"), std::string::npos) << err;
}

TEST(DefaultProfile, RulesFileInCurrentDirectoryIsPreferred) {
    temp_cwd cwd;
    { std::ofstream("pktveil-rules.json") << "{\"rule_sets\":[]}"; }
    pktveil_rules_fixture f;
    ASSERT_TRUE(pktveil_load_rules(f.run));
    // The count tells which document was read: 0 comes from the file, 78 would mean the built-in
    // profile.
    EXPECT_EQ(f.run.rules_loaded, 0u);
}

TEST(DefaultProfile, InvalidRulesFileInCurrentDirectoryIsAnError) {
    temp_cwd cwd;
    { std::ofstream("pktveil-rules.json") << "{}"; }
    pktveil_rules_fixture f;
    // A file that is present but refused must not lead to the built-in profile, or a user's broken
    // rules would be replaced without notice.
    EXPECT_FALSE(pktveil_load_rules(f.run));
    EXPECT_EQ(f.diagnostics().at(0).code, "RULES_MISSING_RULESETS");
    EXPECT_EQ(f.run.rules_loaded, 0u);
}

TEST(DefaultProfile, UnreadableRulesFileInCurrentDirectoryIsAnError) {
    temp_cwd cwd;
    // A directory of that name exists but cannot be read as a file.
    std::filesystem::create_directory("pktveil-rules.json");
    pktveil_rules_fixture f;
    // Presence alone selects the file. Taking a failed read for an absent file would load the
    // built-in profile and return true.
    EXPECT_FALSE(pktveil_load_rules(f.run));
    EXPECT_EQ(f.diagnostics().at(0).code, "RULES_OPEN_FAILED");
}

TEST(DefaultProfile, MissingOrUnreadableRulesPath) {
    temp_cwd cwd;
    std::filesystem::create_directory("a-dir");
    // /dev/zero never ends: the read stops at a size no rules document reaches.
    for (const char* path : {"does-not-exist.json", "a-dir", "/dev/zero"}) {
        // A new fixture for each path keeps the diagnostics apart, so the count of exactly one
        // holds in every round.
        pktveil_rules_fixture f;
        f.run.rules_path = path;
        EXPECT_FALSE(pktveil_load_rules(f.run)) << path;
        const auto diags = f.diagnostics();
        ASSERT_EQ(diags.size(), 1u);
        EXPECT_EQ(diags[0].code, "RULES_OPEN_FAILED");
        EXPECT_EQ(diags[0].message, "Failed to read rules JSON file.");
    }
}

TEST(DefaultProfile, Explanation) {
    std::FILE* out = std::tmpfile();
    pktveil_print_default_explanation(out);
    // C requires a repositioning or flush between writing and reading one stream, and reading has
    // to start at the beginning.
    std::rewind(out);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    std::fclose(out);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("pktveil default profile: nano-trace / public-share\n\n- Packet slicing: ", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
    // What an unkeyed output does and does not protect, and what a key adds.
    EXPECT_NE(text.find("- Pseudonyms without --key-file are unkeyed"), std::string::npos);
    EXPECT_NE(text.find("HMAC-SHA-256"), std::string::npos);
    // The surrounding newlines pin the line break and the two-space indent of the wrapped text.
    EXPECT_NE(text.find("\n  required for deep private rules.\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
