// The run's pseudonym key: extraction from the key file, keyed seeds, and the exhaustion diagnostic.
#include "mapping/pseudonym_key.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "platform/crypto.h"

namespace {

// Extraction salt (HKDF-style, RFC 5869): the key file may hold any bytes, the key used is uniform.
constexpr std::string_view kExtractSalt = "pktveil pseudonym key v1";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

pktveil_pseudonym_key::~pktveil_pseudonym_key() { pktveil_wipe_secret(prk); }

// The key is built aside and moved into the run as the last step, so a refused file leaves
// run.pseudonym_key as it was.
bool pktveil_pseudonym_key_load(pktveil_run_context& run, const std::string& path, std::string& error) {
    std::vector<std::uint8_t> secret;
    if (!pktveil_read_key_file(path, PKTVEIL_MIN_KEY_BYTES, secret, error)) return false;
    auto key = std::make_unique<pktveil_pseudonym_key>();
    // The salt is the HMAC key and the file's bytes are the message, so the result is 32 bytes
    // whatever the file's length.
    pktveil_sha256_digest prk = pktveil_hmac_sha256(as_bytes(kExtractSalt), secret);
    key->prk = prk;
    // The assignment above copied the array, so this local copy needs its own wipe; the destructor
    // covers only the member.
    pktveil_wipe_secret(prk);
    pktveil_wipe_secret(secret);
    run.pseudonym_key = std::move(key);
    return true;
}

bool pktveil_pseudonym_keyed(const pktveil_run_context& run) { return run.pseudonym_key != nullptr; }

std::uint64_t pktveil_keyed_seed(const pktveil_run_context& run, std::string_view family,
                                 std::span<const std::uint8_t> material, std::uint64_t unkeyed) {
    // `unkeyed` is computed before the call: first_unique advances its family counter in keyed
    // runs too, though the value is then dropped.
    if (run.pseudonym_key == nullptr) return unkeyed;
    std::vector<std::uint8_t> message;
    message.reserve(family.size() + 1 + material.size());
    message.insert(message.end(), family.begin(), family.end());
    // The NUL marks where the family ends: without it, "ab" with "c" and "a" with "bc" would give
    // one message and so one seed.
    message.push_back(0);
    message.insert(message.end(), material.begin(), material.end());
    pktveil_sha256_digest mac = pktveil_hmac_sha256(run.pseudonym_key->prk, message);
    std::uint64_t seed = 0;
    // Big-endian by shifts, so the seed does not depend on the host: a MAC starting 01 02 gives
    // 0x0102 in the top 16 bits.
    for (int i = 0; i < 8; ++i) seed = (seed << 8) | mac[static_cast<std::size_t>(i)];
    pktveil_wipe_secret(mac);
    return seed;
}

std::uint64_t pktveil_keyed_seed(const pktveil_run_context& run, std::string_view family,
                                 std::string_view material, std::uint64_t unkeyed) {
    return pktveil_keyed_seed(run, family, as_bytes(material), unkeyed);
}

namespace {

// The text is also the key into run.exhausted_reports, so the query and the report must both build
// it here; a different length in `what` counts as a new class.
std::string exhausted_message(std::string_view family, std::string_view what) {
    std::string message = "No unused ";
    message.append(family).append(" pseudonym is left for ").append(what);
    message += "; the run stops rather than give two originals one pseudonym.";
    return message;
}

}  // namespace

bool pktveil_pseudonym_exhaustion_reported(const pktveil_run_context& run, std::string_view family,
                                           std::string_view what) {
    return run.exhausted_reports.count(exhausted_message(family, what)) != 0;
}

void pktveil_report_pseudonym_exhausted(pktveil_run_context& run, std::string_view family,
                                        std::string_view what) {
    std::string message = exhausted_message(family, what);
    // insert yields false for a text already in the set, so repeats end here without a second
    // diagnostic.
    if (!run.exhausted_reports.insert(message).second) return;
    pktveil_diag_emit(run, PKTVEIL_SEV_FATAL, "PSEUDONYM_SPACE_EXHAUSTED", run.packet_count, nullptr, -1, -1,
                      message);
}
