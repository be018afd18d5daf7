#include "storage/pages.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quembrel::pages {

void* allocate_bytes(std::size_t bytes, std::size_t align) {
    if (bytes == 0) return nullptr;
    if (!is_huge(bytes)) {
        QM_INVARIANT(align <= alignof(std::max_align_t), "malloc aligns every element type Pages holds");
        void* p = std::malloc(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    constexpr std::size_t max_bytes = static_cast<std::size_t>(PTRDIFF_MAX);
    QM_INVARIANT(bytes <= max_bytes - (HUGE_PAGE - 1), "a huge page is a power of two");
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A hint only: the buffer works the same whether or not the kernel obliges.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void release_bytes(void* p) noexcept { std::free(p); }

}  // namespace quembrel::pages
