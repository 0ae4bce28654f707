// Path and directory helpers: thin owners around GLib's allocated strings and directory handles.
#include "platform/files.h"

#include <glib.h>

#include <memory>

namespace {

// Wraps GLib's path, directory and file-test calls so that callers deal only in standard strings.
// Each string_view argument is first copied into a std::string, because GLib needs NUL-terminated
// text and a view need not end in one. Strings that GLib allocates pass through an owning pointer
// and are copied out, so no caller has to free anything.
struct gfree_deleter {
    void operator()(gchar* p) const { g_free(p); }
};
using gstring_ptr = std::unique_ptr<gchar, gfree_deleter>;

struct gdir_deleter {
    void operator()(GDir* d) const { g_dir_close(d); }
};

// Takes ownership of `text` before copying it, so the GLib allocation is released even if building
// the std::string throws. A null result becomes an empty string.
std::string take(gchar* text) {
    gstring_ptr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

}  // namespace

std::string pktveil_path_dirname(std::string_view path) {
    return take(g_path_get_dirname(std::string(path).c_str()));
}

std::string pktveil_path_basename(std::string_view path) {
    return take(g_path_get_basename(std::string(path).c_str()));
}

std::string pktveil_path_join(std::string_view dir, std::string_view name) {
    std::string d(dir);
    std::string n(name);
    return take(g_build_filename(d.c_str(), n.c_str(), nullptr));
}

bool pktveil_path_is_absolute(std::string_view path) {
    return g_path_is_absolute(std::string(path).c_str());
}

std::string pktveil_path_canonical(std::string_view path, std::string_view relative_to) {
    std::string p(path);
    std::string base(relative_to);
    // A null base makes GLib resolve against the current directory. With base "/x", the path
    // "a/../b" becomes "/x/b"; an absolute path ignores the base.
    return take(g_canonicalize_filename(p.c_str(), base.empty() ? nullptr : base.c_str()));
}

std::string pktveil_current_dir() { return take(g_get_current_dir()); }

std::optional<std::string> pktveil_find_program(std::string_view name) {
    gstring_ptr found(g_find_program_in_path(std::string(name).c_str()));
    if (!found) {
        return std::nullopt;
    }
    return std::string(found.get());
}

bool pktveil_file_exists(std::string_view path) {
    return g_file_test(std::string(path).c_str(), G_FILE_TEST_EXISTS);
}

bool pktveil_is_regular_file(std::string_view path) {
    return g_file_test(std::string(path).c_str(), G_FILE_TEST_IS_REGULAR);
}

bool pktveil_is_directory(std::string_view path) {
    return g_file_test(std::string(path).c_str(), G_FILE_TEST_IS_DIR);
}

bool pktveil_list_directory(std::string_view path, std::vector<std::string>& names) {
    std::unique_ptr<GDir, gdir_deleter> dir(g_dir_open(std::string(path).c_str(), 0, nullptr));
    if (!dir) {
        return false;
    }
    while (const gchar* name = g_dir_read_name(dir.get())) {
        // The name belongs to the directory handle, so it is copied before the next read. Entries
        // are appended: whatever `names` already held stays in front.
        names.emplace_back(name);
    }
    return true;
}
