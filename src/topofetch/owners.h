// Owning handles for what the fetch command gets from the C libraries.
#ifndef TARN_TOPOFETCH_OWNERS_H
#define TARN_TOPOFETCH_OWNERS_H

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace topofetch {

struct FileCloser {
  void operator()(FILE *f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
struct AddrInfoFreer {
  void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};
struct Freer {
  void operator()(void *block) const noexcept { std::free(block); }
};

using FilePtr = std::unique_ptr<FILE, FileCloser>;
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFreer>;
// Blocks that the library hands over to be released with free().
template <typename T>
using MallocPtr = std::unique_ptr<T, Freer>;

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_OWNERS_H
