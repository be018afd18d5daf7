// Owned, fixed-length buffers for every large array the library builds or
// copies. A buffer of 2 MiB or more is 2 MiB-aligned so that the system can
// back it with huge pages; contents start uninitialised because every owner
// overwrites them, and zero-filling hundreds of megabytes twice is waste.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <utility>

#include "storage/index_error.hpp"

namespace quembrel {

namespace pages {

inline constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;  // 2 MiB

// Raw storage behind every Pages<T>: nullptr for 0 bytes. Allocation failure
// takes the same path as any other allocation (std::bad_alloc).
void* allocate_bytes(std::size_t bytes, std::size_t align);
void release_bytes(void* p) noexcept;

// Whether a buffer of this many bytes is placed on a 2 MiB boundary.
constexpr bool is_huge(std::size_t bytes) noexcept { return bytes >= HUGE_PAGE; }

}  // namespace pages

template <class T>
class Pages {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>,
                  "Pages holds bytes or 16-, 32- or 64-bit words only");

public:
    Pages() noexcept = default;
    Pages(Pages&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Pages& operator=(Pages&& other) noexcept {
        if (this != &other) {
            pages::release_bytes(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages() { pages::release_bytes(data_); }

    // n uninitialised elements; n = 0 allocates nothing.
    static Pages allocate(std::size_t n) {
        constexpr std::size_t max_bytes = static_cast<std::size_t>(PTRDIFF_MAX);
        QM_INVARIANT(n <= max_bytes / sizeof(T), "a table's bytes fit an address");
        Pages p;
        if (n == 0) return p;
        p.data_ = static_cast<T*>(pages::allocate_bytes(n * sizeof(T), alignof(T)));
        p.size_ = n;
        return p;
    }
    // The same buffer, named for producers that fill every element before any read.
    static Pages allocate_uninit(std::size_t n) { return allocate(n); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t size_bytes() const noexcept { return size_ * sizeof(T); }
    bool empty() const noexcept { return size_ == 0; }

    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    std::span<T> span() noexcept { return {data_, size_}; }
    std::span<const T> span() const noexcept { return {data_, size_}; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quembrel
