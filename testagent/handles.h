// Owning handles for the C libraries' objects the agent holds, and the
// reading of the wire header's fixed-width fields.
#ifndef TARN_TESTAGENT_HANDLES_H
#define TARN_TESTAGENT_HANDLES_H

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tarn::agent::detail {

// A stateless deleter calling one release function that accepts null.
template <auto ReleaseFn>
struct Deleter {
  template <typename T>
  void operator()(T *p) const noexcept {
    ReleaseFn(p);
  }
};

inline void closeFile(FILE *f) noexcept {
  if (f != nullptr) std::fclose(f);
}

using SslPtr = std::unique_ptr<SSL, Deleter<&SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<&SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<&X509_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<&X509_EXTENSION_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<&closeFile>>;
template <typename T>
using MallocPtr = std::unique_ptr<T, Deleter<&std::free>>;

// The text of a fixed-width field: up to its first NUL, at most width bytes.
constexpr std::string_view fieldText(const char *field, size_t width) noexcept {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return {field, n};
}

// The decimal number at the start of text after blanks, or -1 when there is
// none or it does not fit.
inline int64_t leadingNumber(std::string_view text) noexcept {
  const size_t start = text.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return -1;
  int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  (void)end;
  return ec == std::errc() ? value : -1;
}

}  // namespace tarn::agent::detail

#endif  // TARN_TESTAGENT_HANDLES_H
