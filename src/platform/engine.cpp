// Start-up and shut-down of the libraries, error and version texts, field ids and GLib wrappers.

#include "platform/engine.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/provider_internal.h"
#include "platform/report.h"

#include <epan/addr_resolv.h>
#include <epan/epan_dissect.h>
#include <epan/prefs-int.h>
#include <epan/prefs.h>
#include <epan/proto.h>
#include <epan/timestamp.h>
#include <wsutil/feature_list.h>
#include <wsutil/filesystem.h>
#include <wsutil/os_version_info.h>
#include <wsutil/privileges.h>
#include <wsutil/wslog.h>

namespace {

// Brings the capture library and the dissection engine up in a fixed order and takes them down in
// reverse. Preparation sets up logging and process policies; loading initialises the libraries,
// reads the user's settings and then overrides some of them. Only a completed load sets g_started,
// without which stopping does nothing. Around this sit the version texts, error output to stderr
// under one prefix, and lookups of registered fields. Packet-by-packet mode changes preferences of
// the loaded engine and remembers their values for switching back.
constexpr const char* k_version = "0.1.0";
constexpr const char* k_program = "pktveil";
constexpr std::string_view k_prefix = "pktveil: ";

bool g_started = false;

// Logging options handed to the log-option parser, as a getopt long-option table would list them.
struct log_option {
    const char* name;
    bool has_value;
    int code;
};
// find_log_option matches only the entries that take a value, so help and version are not
// forwarded as options of their own.
constexpr log_option k_log_options[] = {
    {"help", false, 'h'},          {"version", false, 'v'},
    {"log-level", true, 5001},     {"log-domain", true, 5002},
    {"log-domains", true, 5002},   {"log-file", true, 5003},
    {"log-fatal", true, 5004},     {"log-fatal-count", true, 5005},
    {"log-fatal-domain", true, 5006}, {"log-fatal-domains", true, 5006},
    {"log-debug", true, 5007},     {"log-noisy", true, 5008},
};

// Accepts both spellings: "--log-level=debug" is cut at '=' to "log-level", while "--log-level" is
// compared as it is. The name must match in full, so an abbreviation such as "--log-lev" gives
// null.
const log_option* find_log_option(std::string_view arg) {
    if (arg.substr(0, 2) != "--") return nullptr;
    std::string_view name = arg.substr(2);
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    for (const log_option& opt : k_log_options)
        if (opt.has_value && name == opt.name) return &opt;
    return nullptr;
}

// The log parser of this library release rewrites the vector it is given and knows nothing of the
// tool's own options: give it only the logging options (and their separate values), up to "--".
int parse_log_options(int argc, char** argv) {
    // Holds borrowed pointers into argv. The parser may rearrange this vector, while the order of
    // argv itself stays as the caller passed it.
    std::vector<char*> args;
    args.push_back(argc > 0 ? argv[0] : const_cast<char*>(k_program));
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") break;
        const log_option* opt = find_log_option(arg);
        if (opt == nullptr) continue;
        args.push_back(argv[i]);
        // Without '=' the value is the next argument, and the increment steps over it so that it
        // is not tested as an option. "--log-level debug" adds two entries, "--log-level=debug"
        // one; an option at the very end goes in alone.
        if (arg.find('=') == std::string_view::npos && i + 1 < argc) args.push_back(argv[++i]);
    }
    // Counted before the closing null is added, in keeping with argc and argv.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    return ws_log_parse_args(&count, args.data(), pktveil_vcmdarg_err, 1);
}

// Preferences the rewriting depends on, whatever the user's profile says. The per-conversation
// timestamps and the TCP bytes-in-flight count only add generated fields nothing here reads, yet keep
// a record for every TCP data segment and UDP packet until the file is closed: off, memory grows less
// with the input and nothing else changes.
void force_preferences() {
    static const char* const k_forced[] = {
        "tcp.desegment_tcp_streams:TRUE",
        "ip.defragment:TRUE",
        "ipv6.defragment:TRUE",
        "sctp.reassembly:TRUE",
        "sccp.defragment_xudt:TRUE",
        "nas-5gs.null_decipher:TRUE",
        "tcp.calculate_timestamps:FALSE",
        "udp.calculate_timestamps:FALSE",
        "tcp.track_bytes_in_flight:FALSE",
    };
    for (const char* pref : k_forced) {
        // prefs_set_pref takes a writable string, so each literal is passed as a fresh copy.
        std::string text = pref;
        char* errmsg = nullptr;
        // A refused preference only gives a warning, and the remaining ones are still set.
        if (prefs_set_pref(text.data(), &errmsg) != PREFS_SET_OK)
            pktveil_log_warning("pktveil: could not set preference %s%s%s", pref, errmsg ? ": " : "",
                                errmsg ? errmsg : "");
        g_free(errmsg);
    }
    // Setting stores the values; applying them once after the loop lets the protocol modules react
    // to the whole set.
    prefs_apply_all();
}

// Appends ", with X" / ", without Y" for each entry of a feature list ('+' or '-' first).
void append_features(std::string& out, void (*gather)(feature_list)) {
    GList* features = nullptr;
    gather(&features);
    sort_features(&features);
    for (GList* it = features; it != nullptr; it = it->next) {
        const char* text = static_cast<const char*>(it->data);
        if (text == nullptr || text[0] == '\0') continue;
        if (text[0] == '+') {
            out += ", with ";
            out += text + 1;
        } else if (text[0] == '-') {
            out += ", without ";
            out += text + 1;
        } else {
            out += ", ";
            out += text;
        }
    }
    free_features(&features);
}

std::string compile_line() {
    // The pointer size gives the word width: 8 bytes become "64-bit".
    std::string out = "Compiled (" + std::to_string(sizeof(void*) * 8) + "-bit) using ";
#if defined(__clang__)
    out += "Clang " __clang_version__;
#elif defined(__GNUC__)
    out += "GCC " __VERSION__;
#else
    out += "an unknown compiler";
#endif
    out += ", with GLib " + std::to_string(GLIB_MAJOR_VERSION) + "." + std::to_string(GLIB_MINOR_VERSION) + "." +
           std::to_string(GLIB_MICRO_VERSION);
    append_features(out, epan_gather_compile_info);
    return out + ".\n";
}

std::string runtime_line() {
    GString* os = g_string_new(nullptr);
    get_os_version_info(os);
    std::string out = "Running on ";
    out += os->str;
    g_string_free(os, TRUE);
    // These variables belong to the GLib loaded at run time, while compile_line uses the header
    // macros, so the two version texts can differ.
    out += ", with GLib " + std::to_string(glib_major_version) + "." + std::to_string(glib_minor_version) + "." +
           std::to_string(glib_micro_version);
    append_features(out, epan_gather_runtime_info);
    return out + ".\n";
}

std::string version_line() {
    std::string line = "Pktveil ";
    line += k_version;
    line += " (dissection engine ";
    line += epan_get_version();
    line += ")";
    return line;
}

}  // namespace

const char* pktveil_version_string() { return k_version; }

int pktveil_engine_prepare(int argc, char** argv) {
    g_set_prgname(k_program);
    // Logging must exist before the options are parsed, because parsing changes its levels and
    // outputs.
    ws_log_init(k_program, pktveil_vcmdarg_err);
    if (parse_log_options(argc, argv) != 0) return 1;   // the parser normally exits with 1 itself
    init_process_policies();
    return 0;
}

// Runs both halves in order; a nonzero status from preparation is returned without loading
// anything.
int pktveil_engine_start(int argc, char** argv) {
    if (const int status = pktveil_engine_prepare(argc, argv); status != 0) return status;
    return pktveil_engine_load(argc, argv);
}

int pktveil_engine_load(int argc, char** argv) {
    const char* argv0 = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : k_program;
    // A configuration error is reported but does not stop the start. The returned text is owned
    // here and must be freed.
    if (char* err = configuration_init(argv0, nullptr)) {
        std::fprintf(stderr, "pktveil: configuration init failed: %s\n", err);
        g_free(err);
    }
    pktveil_register_report_routines();

    wtap_init(TRUE);
    // On failure the earlier steps are undone here, since g_started is still false and
    // pktveil_engine_stop would return at once.
    if (!epan_init(nullptr, nullptr, TRUE)) {
        wtap_cleanup();
        free_progdirs();
        return PKTVEIL_EXIT_ENGINE_FAILED;
    }
    // The user's settings come first, so that the two calls after them override whatever the
    // profile says about name resolution and the forced preferences.
    epan_load_settings();
    disable_name_resolution();
    force_preferences();
    timestamp_set_type(TS_RELATIVE);
    timestamp_set_precision(TS_PREC_AUTO);
    timestamp_set_seconds_type(TS_SECONDS_DEFAULT);
    g_started = true;
    return 0;
}

bool pktveil_engine_started() { return g_started; }

void pktveil_engine_stop() {
    if (!g_started) return;
    // Cleared before the cleanup, so a second call returns early. The engine goes before the
    // capture library, the reverse of loading.
    g_started = false;
    epan_cleanup();
    wtap_cleanup();
    free_progdirs();
}

void pktveil_vcmdarg_err(const char* format, va_list ap) {
    // Formatted in full first, because both the prefix test and the line-feed test look at the
    // finished text.
    char* text = g_strdup_vprintf(format, ap);
    std::string_view view = text;
    // A message that already starts with the prefix does not get it twice. fputs needs a
    // terminated string, which holds here because k_prefix views a whole literal.
    if (view.substr(0, k_prefix.size()) != k_prefix) std::fputs(k_prefix.data(), stderr);
    std::fputs(text, stderr);
    // Some library messages carry their own line feed.
    if (view.empty() || view.back() != '\n') std::fputc('\n', stderr);
    g_free(text);
}

void pktveil_cmdarg_err(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    pktveil_vcmdarg_err(format, ap);
    va_end(ap);
}

// Writes a further line of a message, without the prefix. Unlike pktveil_vcmdarg_err it adds the
// line feed unconditionally, so the format should not end in one.
void pktveil_cmdarg_err_cont(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void pktveil_show_help_header(std::FILE* out, const char* description) {
    std::fprintf(out, "%s\n%s\n", version_line().c_str(), description);
}

std::string pktveil_version_text() {
    std::string out = version_line();
    out += "\n\n";
    out += compile_line();
    out += "\n";
    out += runtime_line();
    return out;
}

void pktveil_show_version() {
    std::fputs(pktveil_version_text().c_str(), stdout);
}

void pktveil_log_warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The null pointers and -1 leave source file, line and function out of the log entry.
    ws_logv_full("Main", LOG_LEVEL_WARNING, nullptr, -1, nullptr, format, ap);
    va_end(ap);
}

int pktveil_field_id(const char* abbrev) {
    if (abbrev == nullptr || abbrev[0] == '\0') return -1;
    return proto_registrar_get_id_byname(abbrev);
}

void pktveil_mark_field_referenced(int id) {
    // Also stops the -1 that pktveil_field_id returns for an unknown name, which would become a
    // huge index in the cast below.
    if (id < 1) return;
    header_field_info* hfinfo = proto_registrar_get_nth(static_cast<guint>(id));
    if (hfinfo == nullptr) return;
    // A direct reference makes the engine keep the field's items even when the tree is not built
    // for display.
    hfinfo->ref_type = HF_REF_TYPE_DIRECT;
    // A parent of -1 means the entry is itself a protocol, with nothing above it to mark.
    if (hfinfo->parent == -1) return;
    header_field_info* parent = proto_registrar_get_nth(static_cast<guint>(hfinfo->parent));
    // The parent gets the weaker mark only if it is not already referenced directly; otherwise an
    // earlier direct mark would be lost.
    if (parent != nullptr && parent->ref_type != HF_REF_TYPE_DIRECT) parent->ref_type = HF_REF_TYPE_INDIRECT;
}

std::uint32_t pktveil_str_hash(const char* text) { return g_str_hash(text); }

bool pktveil_utf8_valid(std::string_view text) {
    // The length is passed explicitly, so the text needs no terminator, and a null byte inside it
    // makes it invalid.
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == TRUE;
}

bool pktveil_enterprise_number_registered(std::uint32_t number) { return try_enterprises_lookup(number) != nullptr; }

std::uint64_t pktveil_ascii_strtoull(const char* text, char** end, unsigned base) {
    // Parses independently of the locale; an overflowing number gives the largest 64-bit value and
    // sets errno to ERANGE.
    return g_ascii_strtoull(text, end, base);
}

_proto_node* pktveil_dissection_tree(epan_dissect* edt) { return edt != nullptr ? edt->tree : nullptr; }

tvbuff* pktveil_dissection_frame_tvb(epan_dissect* edt) { return edt != nullptr ? edt->tvb : nullptr; }

namespace {

// The preferences that make the engine follow conversations across packets, and the values they had
// before pktveil_engine_set_packet_by_packet switched them off.
struct conversation_pref {
    const char* module;
    const char* name;
    // Meaningful only while the mode is on; the initial value is replaced when the mode is
    // switched on.
    bool saved;
};
conversation_pref g_conversation_prefs[] = {
    {"tcp", "analyze_sequence_numbers", true}, {"tcp", "desegment_tcp_streams", true},
    {"ip", "defragment", true},                {"ipv6", "defragment", true},
    {"sctp", "reassembly", true},
};
bool g_packet_by_packet = false;

pref_t* find_pref(const conversation_pref& p) {
    module_t* module = prefs_find_module(p.module);
    return module != nullptr ? prefs_find_preference(module, p.name) : nullptr;
}

}  // namespace

void pktveil_engine_set_packet_by_packet(bool on) {
    // Repeating the current state must end here: a second switch-on would save the values already
    // turned off and lose the originals.
    if (on == g_packet_by_packet) return;
    for (conversation_pref& p : g_conversation_prefs) {
        pref_t* pref = find_pref(p);
        // A preference this engine does not have is skipped in both directions.
        if (pref == nullptr) continue;
        // Saved before it is overwritten. With tcp.desegment_tcp_streams at TRUE, switching on
        // saves true and sets FALSE, and switching off writes TRUE back.
        if (on) p.saved = prefs_get_bool_value(pref, pref_current) == TRUE;
        prefs_set_bool_value(pref, on ? FALSE : (p.saved ? TRUE : FALSE), pref_current);
    }
    g_packet_by_packet = on;
    prefs_apply_all();
}
