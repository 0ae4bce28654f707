// Anonymous mappings for large tables of random access.
#include "platform/memory.h"

#include <sys/mman.h>

#include <new>

void pktveil_unmap_deleter::operator()(std::uint64_t* words) const {
    if (words != nullptr) ::munmap(words, bytes);
}

pktveil_zeroed_words pktveil_zeroed_words_new(std::size_t count) {
    const std::size_t bytes = count * sizeof(std::uint64_t);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    // Only advice: without huge pages the table works the same, a little slower.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return pktveil_zeroed_words(static_cast<std::uint64_t*>(p), pktveil_unmap_deleter{bytes});
}
