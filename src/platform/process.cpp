// Child processes through g_spawn_sync: argument vector only, never a shell.
#include "platform/process.h"

#include <glib.h>

#include <memory>

namespace {

struct gfree_deleter {
    void operator()(gchar* p) const { g_free(p); }
};
using gstring_ptr = std::unique_ptr<gchar, gfree_deleter>;

struct gerror_deleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using gerror_ptr = std::unique_ptr<GError, gerror_deleter>;

}  // namespace

pktveil_child_result pktveil_run_child(const std::vector<std::string>& argv, const std::string& working_dir,
                                       bool capture) {
    pktveil_child_result result;
    if (argv.empty()) {
        result.error_text = "empty argument list";
        return result;
    }
    std::vector<gchar*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<gchar*>(arg.c_str()));
    }
    args.push_back(nullptr);

    auto flags = static_cast<GSpawnFlags>(capture ? G_SPAWN_DEFAULT : G_SPAWN_STDOUT_TO_DEV_NULL);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* spawn_error = nullptr;
    gboolean spawned = g_spawn_sync(working_dir.empty() ? nullptr : working_dir.c_str(), args.data(), nullptr,
                                    flags, nullptr, nullptr, capture ? &out : nullptr,
                                    capture ? &err : nullptr, &wait_status, &spawn_error);
    gstring_ptr out_owner(out);
    gstring_ptr err_owner(err);
    gerror_ptr spawn_owner(spawn_error);
    if (!spawned) {
        result.error_text = spawn_owner ? spawn_owner->message : "could not start the child process";
        return result;
    }
    result.started = true;
    if (out_owner) {
        result.stdout_text = out_owner.get();
    }
    if (err_owner) {
        result.stderr_text = err_owner.get();
    }
    GError* exit_error = nullptr;
    result.succeeded = g_spawn_check_wait_status(wait_status, &exit_error);
    gerror_ptr exit_owner(exit_error);
    if (exit_owner) {
        result.error_text = exit_owner->message;
    }
    return result;
}
