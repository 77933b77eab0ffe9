#pragma once
// A byte buffer whose resize leaves new bytes uninitialised: buffers that are about to be
// filled by a read (chunk replies of up to 16 MiB) skip a pass that would only clear them.
//
// A buffer of LARGE_BUFFER bytes or more is an anonymous mapping of its own, aligned to and
// advised for transparent huge pages: a read that fills a 16 MiB chunk then takes a handful of
// page faults instead of one for every 4 KiB page (on virtual machines that shadow the page
// tables, those faults cost more than the read itself). Where the system keeps no huge pages
// the advice is ignored and the buffer is an ordinary mapping.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

namespace detail {

inline constexpr std::size_t LARGE_BUFFER = std::size_t(2) << 20;  // the huge page size of x86-64
inline constexpr std::size_t PAGE = 4096;

inline std::size_t whole_pages(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

inline void* map_large_buffer(std::size_t bytes) {
  const std::size_t len = whole_pages(bytes);
  // Mapped with room to spare, then cut down to an aligned range of exactly len bytes.
  void* raw = ::mmap(nullptr, len + LARGE_BUFFER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + LARGE_BUFFER - 1) / LARGE_BUFFER * LARGE_BUFFER;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + len + LARGE_BUFFER;
  if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
  ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

inline void unmap_large_buffer(void* p, std::size_t bytes) { ::munmap(p, whole_pages(bytes)); }

}  // namespace detail

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < detail::LARGE_BUFFER) return std::allocator<T>::allocate(n);
    return static_cast<T*>(detail::map_large_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < detail::LARGE_BUFFER) return std::allocator<T>::deallocate(p, n);
    detail::unmap_large_buffer(p, n * sizeof(T));
  }

  // Value-initialising construction (what resize does) becomes default-initialisation.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace qv
