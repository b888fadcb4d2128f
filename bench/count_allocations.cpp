// Counts heap allocations, so that trovex_bench can show how many a WriteData
// call makes once its stream exists. In a file of its own, so that no caller
// sees malloc and free behind new and delete.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace trovex::bench {
std::atomic<uint64_t> allocationCount{0};
}  // namespace trovex::bench

void* operator new(std::size_t size) {
    trovex::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
