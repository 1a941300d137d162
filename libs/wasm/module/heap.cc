// The module's heap grows its memory in large steps.
//
// The C library's allocator extends its heap through sbrk, 64 KiB at a time, and every
// memory.grow costs the JavaScript engine about a millisecond whatever its size (it gives the
// memory a new buffer): opening a realm of 12 MB of records grew the memory about a thousand
// times, and that was a third of the opening. This sbrk takes the place of the C library's (the
// linker takes a definition of ours before the library's member): it hands out the break as that
// one does, but grows the memory by at least a quarter of its size at once, so that a heap of n
// bytes costs O(log n) grows and leaves at most a quarter of the memory unused.
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::uintptr_t kPage = 65536;
// Below this, growing by a quarter would still mean many small steps.
constexpr std::uintptr_t kMinGrowPages = 16;

// The end of what sbrk has handed out; zero until the first call.
std::uintptr_t g_break = 0;

void* refuse() {
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

}  // namespace

extern "C" void* sbrk(std::intptr_t increment) {
  const std::uintptr_t pages = __builtin_wasm_memory_size(0);
  // The heap starts where the memory ends, as with the C library's sbrk.
  if (g_break == 0) g_break = pages * kPage;
  const std::uintptr_t old = g_break;
  // WebAssembly memory never shrinks; the allocator is built never to give memory back.
  if (increment < 0) return refuse();
  const auto grow = static_cast<std::uintptr_t>(increment);
  if (grow > UINTPTR_MAX - old) return refuse();
  const std::uintptr_t wanted = old + grow;
  const std::uintptr_t have = pages * kPage;
  if (wanted > have) {
    const std::uintptr_t needed = (wanted - have + kPage - 1) / kPage;
    std::uintptr_t step = pages / 4;
    if (step < kMinGrowPages) step = kMinGrowPages;
    if (step < needed) step = needed;
    // Near the memory's limit the generous step may not fit where the needed one does.
    if (__builtin_wasm_memory_grow(0, step) == SIZE_MAX &&
        (step == needed || __builtin_wasm_memory_grow(0, needed) == SIZE_MAX)) {
      return refuse();
    }
  }
  g_break = wanted;
  return reinterpret_cast<void*>(old);
}
