// TLS bootstrap, first-use key and certificate issuance, and the peer
// certificate check.
#ifndef TARN_PROTOCOL_SSL_UTILS_H
#define TARN_PROTOCOL_SSL_UTILS_H

#include <openssl/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct tarnSession;

// One row of the certificate subject or extension table.
struct entry {
  const char *key;
  const char *value;
};

// The process-wide TLS context: null until initialize_ssl_ctx runs; never
// released.
extern SSL_CTX *ctx;
// The subject of every request (six rows; the last, commonName, takes the
// FQDN) and the extensions of every certificate (five rows).
extern struct entry entries[6];
extern struct entry ext_ent[5];

// Bootstrap.
int init_ssl_stuff(const char *fqdn, const char *certfile, const char *csrfile);
int initialize_ssl_ctx(const char *keyfile);
int terminate_ssl_stuff(void);
int THREAD_setup(void);
int THREAD_cleanup(void);
int seed_prng(void);
int get_fqdn(char *fqdn, int maxlen);
int get_home_dir(const char *myname, char *dirname, int maxlen);

// Issuance.
int make_private_key(const char *certfile);
int create_cert_request(const char *fqdn, const char *certfile, const char *csrfile);
int generate_cert(const char *certfile, const char *csrfile);
// read_rsa_key_from_pem_file returns a new EVP_PKEY holding an RSA key, owned
// by the caller (EVP_PKEY_free), or null.
EVP_PKEY *read_rsa_key_from_pem_file(const char *filename);

// check_certificate: 1 (peer verified, authenticated bit set), 0 (no peer
// certificate), -1 (null session or verification failed).
int check_certificate(struct tarnSession *sp);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_PROTOCOL_SSL_UTILS_H
