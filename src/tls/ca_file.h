// The CA file that the bootstrap trusts and the issuance signs with.
#ifndef TARN_TLS_CA_FILE_H
#define TARN_TLS_CA_FILE_H

namespace tarn::detail {

// In the working directory; the deployment provides it.
inline constexpr const char *kCaFile = "orrery.pem";

}  // namespace tarn::detail

#endif  // TARN_TLS_CA_FILE_H
