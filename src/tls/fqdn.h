// How the host's FQDN is composed from its host and domain names.
#ifndef TARN_TLS_FQDN_H
#define TARN_TLS_FQDN_H

#include <cstddef>
#include <string_view>

namespace tarn::detail {

// composeFqdn writes the host name alone when the domain name is empty,
// "(none)", or occurs anywhere inside the host name; otherwise
// "host.domain". The result is cut to maxlen characters; out holds at least
// maxlen + 1 bytes.
void composeFqdn(std::string_view host, std::string_view domain, char *out, std::size_t maxlen);

}  // namespace tarn::detail

#endif  // TARN_TLS_FQDN_H
