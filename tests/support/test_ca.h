// A throw-away certificate authority for tests: writes a CA file in the form
// the deployment provides ("orrery.pem") and issues peer certificates signed
// by it. Keys are 2048-bit RSA, signatures SHA-256.
//
// Key generation is the costly step, so each process makes one key per role
// (the primary CA, the other CA, peers) and reuses it; certificates are made
// afresh on every call.
#ifndef TARN_TESTS_SUPPORT_TEST_CA_H
#define TARN_TESTS_SUPPORT_TEST_CA_H

#include <filesystem>
#include <string>

namespace tarn::test {

// The CA file's name, as the bootstrap looks it up in the working directory.
inline constexpr char kTestCaFileName[] = "orrery.pem";
// The environment variable that holds the CA key pass phrase, and the pass
// phrase that makeTestCa encrypts with.
inline constexpr char kCaPassphraseVariable[] = "ORRERY_CA_PASSPHRASE";
inline constexpr char kTestCaPassphrase[] = "tarn test pass phrase";

enum class TestCaIdentity {
  primary,  // "Tarn Test CA"
  other,    // "Tarn Other Test CA": unrelated name and key
};

struct TestCaOptions {
  bool keyFirst = false;                 // key block before the certificate block
  bool encryptedWithPassphrase = false;  // key encrypted with kTestCaPassphrase
  TestCaIdentity identity = TestCaIdentity::primary;
};

struct PeerCertOptions {
  // With: basicConstraints CA:FALSE, keyUsage, subject and authority key
  // identifiers and subjectAltName DNS:<commonName>. Without: no extension.
  bool withExtensions = true;
  bool expired = false;      // validity ended yesterday
  bool notYetValid = false;  // validity begins tomorrow
  long daysLeft = 365;       // validity ends this many days from now
};

// makeTestCa writes dir/orrery.pem (making dir if need be), readable by its
// owner only as a deployment keeps it: a self-signed CA certificate and its
// private key. Returns "" on success, otherwise what went wrong.
std::string makeTestCa(const std::filesystem::path &dir, const TestCaOptions &options = {});

// issueCertificate writes outPem: a private key, then a certificate for
// commonName signed by the CA of caDir/orrery.pem (either block order; an
// encrypted CA key is opened with kTestCaPassphrase). Returns "" on success,
// otherwise what went wrong.
std::string issueCertificate(const std::filesystem::path &caDir,
                             const std::filesystem::path &outPem, const std::string &commonName,
                             const PeerCertOptions &options = {});

// signRequest reads the PEM request at csrPath and returns a PEM certificate
// for its subject and key, with the request's extensions, signed by the CA of
// caDir/orrery.pem, as an operator's CA signs a station's request; empty
// after setting *error.
std::string signRequest(const std::filesystem::path &caDir, const std::filesystem::path &csrPath,
                        std::string *error);

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_TEST_CA_H
