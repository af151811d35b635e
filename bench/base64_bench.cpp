// Base64 throughput on 64 MiB of random bytes, beside OpenSSL's block coders
// on the same data. Bytes per second count the input of each call (64 MiB of
// bytes to encode, their 89478488 characters of text to decode).
//
// Our coders return a fresh malloc'ed buffer on every call while OpenSSL's
// write into the caller's. A fresh 64 MiB block from the kernel costs a page
// fault per 4 KiB page, which on small virtual machines takes longer than the
// coding itself, so the main cases keep freed memory in the heap (as a
// long-running program's allocator would) and compare the coders. The
// FreshPages cases hand every block back to the kernel and give OpenSSL a
// fresh block per call too: the end-to-end cost of one call on a cold heap.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <tarn/base64.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kDataSize = 64 << 20;

// Sets how glibc's allocator treats freed large blocks: keep them in the heap,
// or hand them back to the kernel (its defaults). Benchmark functions run
// several times, so each sets its mode on entry and nothing resets it on exit
// (a reset would trim the heap and make every run start cold).
enum class Heap { kKeepPages, kFreshPages };

void useHeap(Heap mode) {
  if (mode == Heap::kKeepPages) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    return;
  }
  mallopt(M_MMAP_MAX, 65536);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  malloc_trim(0);
}

const std::vector<u_char> &randomBytes() {
  static const std::vector<u_char> bytes = [] {
    std::vector<u_char> b(kDataSize);
    std::mt19937_64 rng(42);
    for (auto &x : b) x = static_cast<u_char>(rng());
    return b;
  }();
  return bytes;
}

const std::vector<u_char> &base64Text() {
  static const std::vector<u_char> text = [] {
    const auto &bytes = randomBytes();
    std::vector<u_char> t(static_cast<size_t>(EVP_ENCODE_LENGTH(kDataSize)));
    const int n = EVP_EncodeBlock(t.data(), bytes.data(), kDataSize);
    t.resize(static_cast<size_t>(n));
    return t;
  }();
  return text;
}

void runEncode(benchmark::State &state) {
  const auto &bytes = randomBytes();
  for (auto _ : state) {
    int size = 0;
    char *text = base64_encode(bytes.data(), kDataSize, &size);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
}

void runDecode(benchmark::State &state) {
  const auto &text = base64Text();
  const int n = static_cast<int>(text.size());
  for (auto _ : state) {
    int size = 0;
    u_char *bytes = base64_decode(text.data(), n, &size);
    benchmark::DoNotOptimize(bytes);
    std::free(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_base64_encode(benchmark::State &state) {
  useHeap(Heap::kKeepPages);
  runEncode(state);
}

void BM_EVP_EncodeBlock(benchmark::State &state) {
  const auto &bytes = randomBytes();
  std::vector<u_char> out(static_cast<size_t>(EVP_ENCODE_LENGTH(kDataSize)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), bytes.data(), kDataSize));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
}

void BM_base64_decode(benchmark::State &state) {
  useHeap(Heap::kKeepPages);
  runDecode(state);
}

void BM_EVP_DecodeBlock(benchmark::State &state) {
  const auto &text = base64Text();
  const int n = static_cast<int>(text.size());
  std::vector<u_char> out(static_cast<size_t>(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_base64_encode_FreshPages(benchmark::State &state) {
  useHeap(Heap::kFreshPages);
  runEncode(state);
}

void BM_EVP_EncodeBlock_FreshPages(benchmark::State &state) {
  useHeap(Heap::kFreshPages);
  const auto &bytes = randomBytes();
  for (auto _ : state) {
    auto *out = static_cast<u_char *>(std::malloc(EVP_ENCODE_LENGTH(kDataSize)));
    benchmark::DoNotOptimize(EVP_EncodeBlock(out, bytes.data(), kDataSize));
    benchmark::ClobberMemory();
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
}

void BM_base64_decode_FreshPages(benchmark::State &state) {
  useHeap(Heap::kFreshPages);
  runDecode(state);
}

void BM_EVP_DecodeBlock_FreshPages(benchmark::State &state) {
  useHeap(Heap::kFreshPages);
  const auto &text = base64Text();
  const int n = static_cast<int>(text.size());
  for (auto _ : state) {
    auto *out = static_cast<u_char *>(std::malloc(static_cast<size_t>(n)));
    benchmark::DoNotOptimize(EVP_DecodeBlock(out, text.data(), n));
    benchmark::ClobberMemory();
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_base64_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_EncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_DecodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_encode_FreshPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_EncodeBlock_FreshPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_decode_FreshPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_DecodeBlock_FreshPages)->Unit(benchmark::kMillisecond);

}  // namespace
