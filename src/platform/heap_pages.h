#pragma once
// Huge pages for the heap: the C library's allocator can ask the kernel to back the heap with 2 MiB
// pages (glibc.malloc.hugetlb=1), but reads that setting only from the environment the process starts
// with. The engine's registrations at start-up and the growing tables of a run then take one page
// fault per 2 MiB instead of one per 4 KiB; a fault is costly on a virtual machine.

#include <optional>
#include <string>
#include <string_view>

// What the decision to restart reads from the process and the system.
struct pktveil_heap_restart_inputs {
    const char* tunables = nullptr;  // GLIBC_TUNABLES as inherited; null when unset
    const char* preload = nullptr;   // LD_PRELOAD; null when unset
    std::string_view thp_enabled;    // /sys/kernel/mm/transparent_hugepage/enabled ("always [madvise] never")
    bool secure = false;             // started set-user-id or with raised capabilities
};

// The GLIBC_TUNABLES value to restart with (the inherited settings kept), or nothing when no restart is
// due: the setting is there already, the kernel gives huge pages only when asked (its mode is not
// "madvise"), another allocator is preloaded (a checker would lose sight of the restarted process), or
// the process runs with privileges (the loader may drop the variable, and the restart would repeat).
[[nodiscard]] std::optional<std::string> pktveil_heap_restart_tunables(const pktveil_heap_restart_inputs& in);

// First thing in main: runs the program again (same arguments, same process) with that setting when
// it is due; returns when it is not, when the build replaces the allocator (sanitizers), or when the
// restart fails (then nothing has changed).
void pktveil_restart_with_huge_page_heap(char** argv);
