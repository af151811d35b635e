// The counters of tarnStats are plain 64-bit fields (their layout is public);
// several threads may count at once, so every update is atomic.
#ifndef TARN_BASE_STATS_COUNT_H
#define TARN_BASE_STATS_COUNT_H

#include <sys/types.h>

#include <atomic>

namespace tarn::detail {

static_assert(std::atomic_ref<u_int64_t>::required_alignment <= alignof(u_int64_t),
              "the counters' own alignment is enough for atomic updates");

inline void countUp(u_int64_t &counter, u_int64_t amount = 1) {
  std::atomic_ref<u_int64_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace tarn::detail

#endif  // TARN_BASE_STATS_COUNT_H
