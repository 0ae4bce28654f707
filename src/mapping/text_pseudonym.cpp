// Text pseudonym tables: counters, storage, uniqueness and the lookup-or-create of a family's pseudonym.
#include "mapping/text_pseudonym.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
#include "mapping/telecom_pseudonym.h"
#include "platform/engine.h"

namespace {

// Seeds tried per value before pktveil_lookup_or_create_text_mapping gives up with null.
constexpr int kCandidates = 128;
// Limit for pktveil_generate_unique_text_candidate, where a candidate can also fail for having the
// wrong length.
constexpr int kUniqueCandidates = 1024;

// Unqualified label-wise families, in the order their stored pseudonyms are looked up.
constexpr std::string_view kLabelwiseFamilies[] = {
    "hostname",      "sip-host",      "params-host",    "sip-to-host",      "sdp-address",
    "sip-from-host", "diameter-host", "sip-r-uri-host", "sip-contact-host",
};

// A lookup's key, built in one reused buffer (a fresh key per lookup showed in profiles); valid until
// the next call, so it is passed straight to a find or an insertion (which copies it).
std::string_view lookup_key(std::string_view a, std::string_view b) {
    thread_local std::string key;
    key.assign(a).push_back('|');
    key.append(b);
    return key;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The reverse index maps key to an original other than `original`.
bool reverse_conflict(const pktveil_text_tables& t, std::string_view key, std::string_view original) {
    // An entry that belongs to the same original is no conflict, so testing a pair again after it
    // was registered still succeeds.
    const auto* entry = t.anon_reverse_index.find(key);
    return entry != nullptr && entry->second != original;
}

// Second key under which a value may be known as a pseudonym. The params families have their own
// base here when they have no shared one; an empty result means only the family itself is asked.
std::string_view known_anon_base(std::string_view family) {
    const std::string_view base = pktveil_text_family_shared_base(family);
    if (!base.empty()) return base;
    if (pktveil_family_has_prefix(family, "params")) return "params";
    return {};
}

// The longest result, "sdp-anon-" with 20 digits and ".invalid", has 37 characters and fits the
// buffer. A failed snprintf gives an empty string.
std::string format_seeded(const char* fmt, std::uint64_t value) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long>(value));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Candidate of the family's generator for one seed (length may differ for the structured families).
std::string generate_for_family(std::string_view family, std::string_view value, std::uint64_t seed,
                                const pktveil_text_options& opts) {
    // Families are told apart by prefix, first match first. A structured generator that yields
    // nothing leaves this empty, and the general text generator at the end takes over.
    std::optional<std::string> out;
    if (pktveil_family_has_prefix(family, "sip-uriish") || pktveil_family_has_prefix(family, "sip-auth")) {
        out = pktveil_generate_structured_sip_uri_replacement(value, seed);
    } else if (pktveil_family_has_prefix(family, "sip-display")) {
        std::string name = format_seeded("Anon Caller %lu", seed);
        // A quoted display name stays quoted. The size test keeps a lone quote character from
        // counting as both opening and closing quote.
        if (value.size() > 1 && value.front() == '"' && value.back() == '"') name = '"' + name + '"';
        out = std::move(name);
    } else if (pktveil_family_has_prefix(family, "callid-host")) {
        // Generated as an identifier rather than under its own family, then stripped of dots, so
        // the result is a single piece such as "ab-cd" where the generator gave "ab.cd".
        std::string text = pktveil_generate_text_replacement("identifier:sip-line", value, seed, opts);
        for (char& c : text) {
            if (c == '.') c = '-';
        }
        out = std::move(text);
    } else if (pktveil_family_has_prefix(family, "diameter-service-context")) {
        out = pktveil_generate_structured_diameter_service_context_replacement(value, seed);
    } else if (pktveil_family_has_prefix(family, "sdp-address")) {
        if (pktveil_text_is_ipv4_literal(value))
            out = format_seeded("198.51.100.%lu", seed % 200 + 1);
        else if (pktveil_text_is_ipv6_literal(value))
            out = format_seeded("2001:db8::%lu", seed % 65535 + 1);
        else
            out = format_seeded("sdp-anon-%lu.invalid", seed);
    } else if (pktveil_family_has_prefix(family, "sdp-phone")) {
        out = pktveil_generate_structured_sdp_phone_replacement(value, seed);
    } else if (family == "identifier:sdp-ssrc") {
        out = pktveil_generate_structured_ssrc_replacement(value, seed);
    }
    if (!out) out = pktveil_generate_text_replacement(family, value, seed, opts);
    return std::move(*out);
}

// Label-wise host name: every label mapped on its own in "hostlabel", dots kept where they stood.
// Null when a label cannot be mapped.
std::optional<std::string> map_labels(pktveil_run_context& run, std::string_view value,
                                      const pktveil_text_options& opts) {
    // For "mail.example.com" the three labels are mapped one by one, so another host under
    // example.com gets the same last two labels before the final rewrite. A label holds no dot, so
    // the nested lookup cannot come back here. Labels mapped before a failure stay stored.
    std::string joined;
    joined.reserve(value.size());
    std::size_t start = 0;
    // The bound includes value.size() so that a name ending in a dot gets one last, empty label;
    // the break then ends the loop. Empty labels add nothing, which keeps neighbouring dots as
    // they were.
    while (start <= value.size()) {
        std::size_t dot = value.find('.', start);
        if (dot == std::string_view::npos) dot = value.size();
        const std::string_view label = value.substr(start, dot - start);
        if (!label.empty()) {
            std::optional<std::string> mapped =
                pktveil_lookup_or_create_text_mapping(run, "hostlabel", label, opts);
            if (!mapped) return std::nullopt;
            joined += *mapped;
        }
        if (dot == value.size()) break;
        joined.push_back('.');
        start = dot + 1;
    }
    // The fixed seed 0 keeps counters out of this step: the same mapped labels go into the rewrite
    // with the same seed each time.
    pktveil_rewrite_hostname_like_output(joined, 0);
    return joined;
}

// Seed of a family's candidates: the counter unkeyed; keyed, drawn per family and value. Generators
// that print their seed as a number ("Anon Caller 7", "anon-uri-7") keep the counter, which tells only
// the order values were met in.
std::uint64_t seed_for(const pktveil_run_context& run, std::string_view family, std::string_view value,
                       std::uint64_t counter) {
    for (std::string_view numbered : {"sip-display", "sip-uriish", "sip-auth", "sdp-address"}) {
        if (pktveil_family_has_prefix(family, numbered)) return counter;
    }
    return pktveil_keyed_seed(run, family, value, counter);
}

}  // namespace

// --- counters and tables ---------------------------------------------------------------------------

const std::string* pktveil_text_mapping_find(const pktveil_run_context& run, std::string_view family,
                                             std::string_view original) {
    // A family without a bar is passed as two parts, which spares building the joined key. One
    // with a bar goes through lookup_key, the form in which the store writes its keys.
    const auto& mappings = run.text_tables->text_mappings;
    const auto* entry = family.find('|') == std::string_view::npos ? mappings.find_parts(family, original)
                                                                   : mappings.find(lookup_key(family, original));
    return entry == nullptr ? nullptr : &entry->second;
}

// Adds up the families whose name before the colon equals base: for "dnn" both "dnn" and
// "dnn:gtp.apn" count. An original stored in two of them counts twice.
std::uint32_t pktveil_text_mapping_count_for_base(const pktveil_run_context& run, std::string_view base) {
    std::size_t n = 0;
    for (const auto& [name, f] : run.text_tables->text_families) {
        if (std::string_view(name).substr(0, name.find(':')) == base) n += f.entries.size();
    }
    return static_cast<std::uint32_t>(n);
}

// Writes or replaces a pseudonym without testing it. Callers run the uniqueness test first or pass
// a pseudonym already in use for this original, because a clash would go unnoticed here.
void pktveil_text_mapping_store(pktveil_run_context& run, std::string_view family, std::string_view original,
                                std::string_view pseudonym) {
    pktveil_text_tables& t = *run.text_tables;
    auto [it, inserted] = t.text_mappings.try_emplace(lookup_key(family, original), pseudonym);
    // Only the unqualified names of the list match. Their position is a rank, and the lower one
    // wins in hostname_index: a name stored under sip-host (1) is replaced by hostname (0), while
    // a later diameter-host (6) leaves it alone. An equal rank replaces too, so storing again in
    // the same family updates the index.
    if (const auto rank = std::find(std::begin(kLabelwiseFamilies), std::end(kLabelwiseFamilies), family);
        rank != std::end(kLabelwiseFamilies)) {
        const auto place = static_cast<std::size_t>(rank - std::begin(kLabelwiseFamilies));
        auto [entry, fresh] = t.hostname_index.try_emplace(original, place, std::string(pseudonym));
        if (!fresh && place <= entry->second.first) entry->second = {place, std::string(pseudonym)};
    }
    if (!inserted) it->second.assign(pseudonym);
    pktveil_text_family_note_store(t, *it, inserted);
    // Counts keys, not stores: replacing a pseudonym leaves the number as it is.
    if (inserted) ++t.mapped_originals.try_emplace(original, 0U).first->second;
}

// Bookkeeping due after each write to text_mappings; store_ip calls it as well. The family is the
// key up to its first bar, which also fits the three-part address keys.
void pktveil_text_family_note_store(pktveil_text_tables& t, const pktveil_text_map<std::string>::value_type& entry,
                                    bool inserted) {
    const std::string_view key(entry.first);
    const std::string_view family = key.substr(0, key.find('|'));
    auto found = t.text_families.find(family);
    if (found == t.text_families.end()) found = t.text_families.try_emplace(std::string(family)).first;
    pktveil_text_tables::family_entries& f = found->second;
    if (inserted) {
        // A pointer into text_mappings is kept, so an entry must stay at its address for as long
        // as this list is used.
        f.entries.push_back(&entry);
        if (t.new_key_journal != nullptr) t.new_key_journal->emplace_back(entry.first);
    }
    // Both counters move for replacements too, although the list does not grow. family_stores
    // feeds uniqueness_epoch, so remembered test results lapse after any store noted here.
    ++f.generation;
    ++t.family_stores;
}

bool pktveil_text_literal_conflicts(const pktveil_run_context& run, std::string_view candidate,
                                    std::string_view original) {
    const pktveil_text_tables& t = *run.text_tables;
    // A forbidden literal counts anywhere inside the candidate, even when the candidate equals the
    // original. Empty literals are skipped because find would match them in every text.
    for (const std::string& lit : t.forbidden_literals) {
        if (!lit.empty() && candidate.find(lit) != std::string_view::npos) return true;
    }
    // The candidate must not occur in the known raw texts either, where it could be taken for real
    // data; the original itself is exempt from this test.
    return candidate != original &&
           pktveil_known_text_contains(pktveil_known_texts_settled(run.text_tables->known_raw_texts), candidate);
}

// Asks for the family exactly as given. pktveil_text_value_is_known_anon is the wider question, as
// it also looks under the base.
bool pktveil_text_is_known_pseudonym(const pktveil_run_context& run, std::string_view family,
                                     std::string_view text) {
    return run.text_tables->anon_reverse_index.contains(lookup_key(family, text));
}

void pktveil_text_register_anon(pktveil_run_context& run, std::string_view family, std::string_view original,
                                std::string_view candidate) {
    pktveil_text_tables& t = *run.text_tables;
    // try_emplace keeps the first original registered for a pseudonym; a later call for another
    // original changes nothing.
    t.anon_reverse_index.try_emplace(lookup_key(family, candidate), original);
    // The second entry under the base is what lets families with a common base see each other's
    // pseudonyms, in the uniqueness test as well as in the known-pseudonym test.
    const std::string_view base = pktveil_text_family_shared_base(family);
    if (!base.empty() && base != family)
        t.anon_reverse_index.try_emplace(lookup_key(base, candidate), original);
}

// --- uniqueness ------------------------------------------------------------------------------------

bool pktveil_text_anon_is_unique(pktveil_run_context& run, std::string_view family, std::string_view original,
                                 std::string_view candidate) {
    // A true result also claims the candidate: it is registered for this original, and a different
    // original asking for it in the same family or base is refused from then on. Callers therefore
    // make their other checks first, so that a candidate they reject is not used up.
    const pktveil_text_tables& t = *run.text_tables;
    if (reverse_conflict(t, lookup_key(family, candidate), original)) return false;
    const std::string_view base = pktveil_text_family_shared_base(family);
    if (!base.empty() && base != family && reverse_conflict(t, lookup_key(base, candidate), original))
        return false;
    if (pktveil_text_literal_conflicts(run, candidate, original)) return false;
    // A pseudonym equal to some original already mapped would make the two indistinguishable in
    // the output.
    if (candidate != original && t.mapped_originals.contains(candidate)) return false;
    pktveil_text_register_anon(run, family, original, candidate);
    return true;
}

namespace {

// Grows with every store and every entry of the tables the uniqueness test reads; none of them loses
// entries, so an equal count means nothing changed.
std::uint64_t uniqueness_epoch(pktveil_text_tables& t) {
    return t.family_stores + t.anon_reverse_index.size() + t.mapped_originals.size() +
           pktveil_known_texts_settled(t.known_raw_texts).count +
           t.forbidden_literals.size();
}

}  // namespace

bool pktveil_stored_text_anon_is_unique(pktveil_run_context& run, std::string_view family,
                                        std::string_view original, const std::string& stored) {
    // Results are remembered by the address of the stored string, so callers must pass the table's
    // own string and not a copy. A text replaced in place keeps its address, but the store raises
    // the epoch and the test runs again. Failures are not remembered.
    pktveil_text_tables& t = *run.text_tables;
    const auto seen = t.unique_stored.find(&stored);
    if (seen != t.unique_stored.end() && seen->second == uniqueness_epoch(t)) return true;
    if (!pktveil_text_anon_is_unique(run, family, original, stored)) return false;
    // Counted after the test's own registration, which a repeat would find done.
    t.unique_stored[&stored] = uniqueness_epoch(t);
    return true;
}

bool pktveil_text_value_is_known_anon(const pktveil_run_context& run, std::string_view family,
                                      std::string_view value) {
    const auto& index = run.text_tables->anon_reverse_index;
    if (index.contains(lookup_key(family, value))) return true;
    const std::string_view base = known_anon_base(family);
    return !base.empty() && index.contains(lookup_key(base, value));
}

// --- lookups ---------------------------------------------------------------------------------------

const std::string* pktveil_lookup_existing_hostname_text_mapping(const pktveil_run_context& run,
                                                                 std::string_view value) {
    // Gives the pseudonym of the best-ranked label-wise family that stored this name, in whichever
    // protocol it was met. The pointer leads into the index, so copy the text before storing the
    // same name again.
    const auto* entry = run.text_tables->hostname_index.find(value);
    return entry == nullptr ? nullptr : &entry->second.second;
}

namespace {

// Subscriber and network identities have mappings of their own (msisdn, imsi, plmn families), shared
// by every family of the base so one identity gets one pseudonym in every protocol. Checked by first
// letter before the bases: nearly every family asked is a host name's.
bool is_identity_family(std::string_view family) {
    const char first = family.empty() ? '\0' : family.front();
    return (first == 'm' && pktveil_family_has_prefix(family, "msisdn")) ||
           (first == 'i' && pktveil_family_has_prefix(family, "imsi")) ||
           (first == 'p' && pktveil_family_has_prefix(family, "plmn"));
}

// A stored pseudonym is used again only with the value's length and not equal to it (else a new one
// is drawn and replaces it).
const std::string* usable_stored(const pktveil_run_context& run, std::string_view family, std::string_view value) {
    const std::string* stored = pktveil_text_mapping_find(run, family, value);
    return stored != nullptr && stored->size() == value.size() && *stored != value ? stored : nullptr;
}

}  // namespace

// Quick path that changes nothing: no counter moves and nothing is registered. Null does not mean
// the value is unmapped, only that pktveil_lookup_or_create_text_mapping has to be asked.
const std::string* pktveil_text_mapping_ready(const pktveil_run_context& run, std::string_view family,
                                              std::string_view value) {
    // An identity's pseudonym is its own mapping's, which the full lookup consults.
    return is_identity_family(family) ? nullptr : usable_stored(run, family, value);
}

std::optional<std::string> pktveil_lookup_or_create_text_mapping(pktveil_run_context& run,
                                                                 std::string_view family,
                                                                 std::string_view value,
                                                                 const pktveil_text_options& opts) {
    // msisdn and imsi values end here whatever the result, null included. A plmn value that is not
    // 5 or 6 digits goes on and is treated as ordinary text.
    if (is_identity_family(family)) {
        if (pktveil_family_has_prefix(family, "msisdn")) return pktveil_lookup_or_create_msisdn_mapping(run, value);
        if (pktveil_family_has_prefix(family, "imsi")) return pktveil_lookup_or_create_imsi_mapping(run, value);
        if (pktveil_family_has_prefix(family, "plmn") && (value.size() == 5 || value.size() == 6) &&
            pktveil_text_is_all_digits(value)) {
            return pktveil_lookup_or_create_plmn_mapping(run, value);
        }
    }
    if (const std::string* stored = usable_stored(run, family, value)) return *stored;
    const bool labelwise = pktveil_is_labelwise_hostname_family(family);
    // Host names that already are pseudonyms come back unchanged. Values of one or two characters
    // skip this, so a short name that happens to equal a pseudonym is still mapped.
    if (labelwise && value.size() > 2 && pktveil_text_looks_like_hostname_literal(value) &&
        pktveil_text_value_is_known_anon(run, family, value)) {
        return std::string(value);
    }
    // Address literals keep their layout through the address mappings. sdp-address is left out
    // because generate_for_family prints its own literals for it.
    if (!pktveil_family_has_prefix(family, "sdp-address")) {
        if (pktveil_text_is_ipv4_literal(value))
            return pktveil_lookup_or_create_ipv4_text_mapping(run, family, value);
        if (pktveil_text_is_ipv6_literal(value))
            return pktveil_lookup_or_create_ipv6_text_mapping(run, family, value);
    }
    if (labelwise && value.find('.') != std::string_view::npos) {
        if (const std::string* existing = pktveil_lookup_existing_hostname_text_mapping(run, value)) {
            // The copy is needed because the store below may replace the very index entry that
            // existing points to.
            std::string pseudonym = *existing;
            pktveil_text_mapping_store(run, family, value, pseudonym);
            pktveil_text_register_anon(run, family, value, pseudonym);
            return pseudonym;
        }
        std::optional<std::string> joined = map_labels(run, value, opts);
        if (!joined) return std::nullopt;
        // The joined name is used only if it kept the length, changed, and is unique; the test
        // comes last because it claims the name. Otherwise the whole name gets a generated
        // candidate below, while the label mappings stay.
        if (joined->size() == value.size() && *joined != value &&
            pktveil_text_anon_is_unique(run, family, value, *joined)) {
            pktveil_text_mapping_store(run, family, value, *joined);
            return joined;
        }
    }
    // The counter advances once for each value that gets this far, not once per candidate; the
    // first try uses h itself.
    const std::uint64_t h = seed_for(run, family, value, pktveil_next_counter(run, family));
    for (int i = 0; i < kCandidates; ++i) {
        const std::uint64_t seed = h + PKTVEIL_SEED_STRIDE * static_cast<std::uint64_t>(i);
        std::string candidate = generate_for_family(family, value, seed, opts);
        // Rewritten before the comparison and the test, so that the text checked is exactly the
        // text stored.
        if (labelwise) pktveil_rewrite_hostname_like_output(candidate, seed);
        if (candidate == value || !pktveil_text_anon_is_unique(run, family, value, candidate)) continue;
        pktveil_text_mapping_store(run, family, value, candidate);
        return candidate;
    }
    return std::nullopt;
}

// --- candidates for the text patcher ---------------------------------------------------------------

std::optional<std::string> pktveil_generate_unique_text_candidate(pktveil_run_context& run,
                                                                  std::string_view family,
                                                                  std::string_view value, std::size_t length,
                                                                  std::string_view original,
                                                                  const pktveil_text_options& opts) {
    // The hash function takes a C string, and a string_view need not end in a terminator.
    const std::string family_text(family);
    const std::string original_text(original);
    const std::uint64_t hf = pktveil_str_hash(family_text.c_str());
    const std::uint64_t ho = pktveil_str_hash(original_text.c_str());
    std::string material = original_text;
    material += '|';
    material += std::to_string(length);
    // No counter enters the seed: family, original and length fix it, so asking again walks
    // through the same candidates. The length is part of it, so "abc" wanted with 5 and with 6
    // characters starts from different material, "abc|5" and "abc|6".
    const std::uint64_t e =
        pktveil_keyed_seed(run, family, material, pktveil_splitmix64_mix((hf << 32) + (std::uint64_t{length} ^ ho)));
    const bool labelwise = pktveil_is_labelwise_hostname_family(family);
    auto candidate_for = [&](std::uint64_t seed) {
        std::string c = pktveil_generate_text_replacement(family, value, seed, opts);
        if (labelwise) pktveil_rewrite_hostname_like_output(c, seed);
        return c;
    };
    for (int i = 1; i <= kUniqueCandidates; ++i) {
        std::string c = candidate_for(e + PKTVEIL_SPLITMIX_GAMMA * static_cast<std::uint64_t>(i));
        // Length and equality are checked before uniqueness, since that test claims the candidate.
        // The claim is made for original, which may differ from value, and no mapping is stored
        // here.
        if (c.size() == length && c != value && pktveil_text_anon_is_unique(run, family, original, c))
            return c;
    }
    // Every candidate stands for another value already: none is handed out twice.
    return std::nullopt;
}

std::optional<std::string> pktveil_generate_short_text_fallback_candidate(pktveil_run_context& run,
                                                                          std::string_view family,
                                                                          std::string_view value,
                                                                          const pktveil_text_options& opts) {
    // Handles one or two characters with a single fixed candidate and no seed, so a clash gives
    // null at once instead of another try.
    if (value.empty() || value.size() > 2) return std::nullopt;
    std::string out(value);
    if (opts.zero_fill) {
        // Zero fill returns without the uniqueness test, so different values may share "0" or
        // "00". A value already all zeros gives null.
        out.assign(value.size(), '0');
        if (out == value) return std::nullopt;
        return out;
    }
    for (char& c : out) {
        const bool digit = is_digit(c);
        const bool letter = is_upper(c) || is_lower(c);
        // With digits_only the mask covers letters alone and digits take the next branch: "b7"
        // under mask x becomes "x8".
        if (opts.mask != 0 && (digit || letter) && !(digit && opts.digits_only)) {
            c = opts.mask;
        } else if (digit) {
            // Digits step up by one with 9 going to 0, and letters move 13 places within their
            // case: "a7" becomes "n8", and z gives (25 + 13) % 26 = 12, which is m.
            c = c == '9' ? '0' : static_cast<char>(c + 1);
        } else if (letter) {
            const char base = is_upper(c) ? 'A' : 'a';
            c = static_cast<char>(base + (c - base + 13) % 26);
        }
    }
    if (out == value) return std::nullopt;
    // A single character must end as a letter or digit, so a mask such as * yields null for a
    // one-letter value. Punctuation alone is unchanged and has already failed the test above.
    if (out.size() == 1 && !is_digit(out[0]) && !is_upper(out[0]) && !is_lower(out[0])) return std::nullopt;
    if (!pktveil_text_anon_is_unique(run, family, value, out)) return std::nullopt;
    return out;
}
