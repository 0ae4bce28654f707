// The start-up restart for a huge-page heap: when it is due, and the settings it restarts with.
#include "platform/heap_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The brackets mark the mode in force, so rows using this text leave the kernel at madvise and
// only another input can rule out the restart.
constexpr const char* kMadvise = "always [madvise] never\n";

// The rows fill the inputs by position: inherited allocator settings, preload list, huge-page mode
// text, privileged flag. Reordering those members would silently change what the rows with two
// null pointers or two strings test.
struct restart_case {
    const char* name;
    pktveil_heap_restart_inputs in;
    // No value means no restart is due. A string is the complete setting to restart with,
    // inherited part included, joined by a colon.
    std::optional<std::string> expected;
};

TEST(heap_pages, restart_settings) {
    const restart_case cases[] = {
        {"nothing inherited", {nullptr, nullptr, kMadvise, false}, "glibc.malloc.hugetlb=1"},
        {"empty setting", {"", nullptr, kMadvise, false}, "glibc.malloc.hugetlb=1"},
        {"user settings kept in front",
         {"glibc.malloc.arena_max=2", nullptr, kMadvise, false},
         "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        // The restarted process finds its own setting: no second restart.
        {"set by the restart", {"glibc.malloc.hugetlb=1", nullptr, kMadvise, false}, std::nullopt},
        {"set by the user, other value", {"glibc.malloc.hugetlb=0", nullptr, kMadvise, false}, std::nullopt},
        {"set among others",
         {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", nullptr, kMadvise, false},
         std::nullopt},
        {"huge pages always", {nullptr, nullptr, "[always] madvise never\n", false}, std::nullopt},
        {"huge pages never", {nullptr, nullptr, "always madvise [never]\n", false}, std::nullopt},
        {"no huge pages in the kernel", {nullptr, nullptr, "", false}, std::nullopt},
        {"allocator preloaded",
         {nullptr, "/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so", kMadvise, false},
         std::nullopt},
        {"empty preload list", {nullptr, "", kMadvise, false}, "glibc.malloc.hugetlb=1"},
        {"privileged", {nullptr, nullptr, kMadvise, true}, std::nullopt},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the optionals themselves makes a returned empty string fail a row that expects
        // no restart.
        EXPECT_EQ(pktveil_heap_restart_tunables(c.in), c.expected);
    }
}

}  // namespace
