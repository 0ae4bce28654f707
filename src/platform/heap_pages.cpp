// The start-up restart that gives the heap huge pages.
#include "platform/heap_pages.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::string_view kSetting = "glibc.malloc.hugetlb";

// The sanitizers bring their own allocator, which reads no such setting.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
constexpr bool kOwnAllocator = __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||
                               __has_feature(thread_sanitizer);
#else
constexpr bool kOwnAllocator = false;
#endif

// The mode file's text, empty when it cannot be read (no such kernel feature).
std::string read_thp_mode() {
    std::string text;
    if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        char buf[128];
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace

std::optional<std::string> pktveil_heap_restart_tunables(const pktveil_heap_restart_inputs& in) {
    if (in.secure) return std::nullopt;
    // In "always" mode the heap has huge pages without asking, in "never" mode asking does nothing.
    if (in.thp_enabled.find("[madvise]") == std::string_view::npos) return std::nullopt;
    // Valgrind's tools and the like replace malloc through the preload list, and would not follow.
    if (in.preload != nullptr && in.preload[0] != '\0') return std::nullopt;
    const std::string_view inherited = in.tunables != nullptr ? in.tunables : "";
    // Set before (by this restart or by the user, to either value): left as it is.
    if (inherited.find(kSetting) != std::string_view::npos) return std::nullopt;
    std::string value(inherited);
    if (!value.empty()) value.push_back(':');
    value.append(kSetting).append("=1");
    return value;
}

void pktveil_restart_with_huge_page_heap(char** argv) {
    if (kOwnAllocator || argv == nullptr || argv[0] == nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string mode = read_thp_mode();
    const std::optional<std::string> value = pktveil_heap_restart_tunables(
        {tunables, std::getenv("LD_PRELOAD"), mode, ::getauxval(AT_SECURE) != 0});
    if (!value) return;
    const std::string before = tunables != nullptr ? tunables : "";
    // The program's own path, not /proc/self/exe: the process keeps its name (the kernel takes it from
    // the path run).
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path - 1) return;
    path[n] = '\0';
    if (::setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
    ::execv(path, argv);
    // Still here: the restart failed; carry on as started.
    if (tunables != nullptr)
        (void)::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    else
        (void)::unsetenv("GLIBC_TUNABLES");
}
