#include "fqdn.h"

#include <cstring>
#include <string>

namespace tarn::detail {

void composeFqdn(std::string_view host, std::string_view domain, char *out, std::size_t maxlen) {
  if (domain == "(none)") domain = {};
  std::string fqdn(host);
  if (host.find(domain) == std::string_view::npos) {
    fqdn += '.';
    fqdn += domain;
  }
  const std::size_t length = fqdn.size() < maxlen ? fqdn.size() : maxlen;
  std::memcpy(out, fqdn.data(), length);
  out[length] = '\0';
}

}  // namespace tarn::detail
