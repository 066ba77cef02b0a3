// Buffers kept per thread and reused from call to call: declared
// `thread_local` where they are used, so that each is freed when its thread
// exits, and grown here on demand, never shrunk, so that a thread's largest
// call sets their size.
#pragma once

#include <cstddef>
#include <vector>

namespace zuv::rt {

// `buffer`'s data, with room for at least `size` elements.
template <class T>
T* grown(std::vector<T>& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

}  // namespace zuv::rt
