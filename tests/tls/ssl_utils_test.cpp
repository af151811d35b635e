/*
 * Tests the library's TLS set-up: issuing an identity from a CA file, building the process-wide
 * context, and judging a peer's certificate after a handshake. The base fixture gives a case an
 * empty working directory, no pass phrase setting and no leftover context; derived fixtures add a
 * CA, a request or peer certificates. Typical cases prepare files with the test CA, call one
 * library function, then compare its result, its exact standard error text and the files left
 * behind. The globals ctx and entries are shared by the whole process, so a case that changes them
 * must restore them.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fqdn.h"
#include "handles.h"
#include "support/agent_harness.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using tarn::detail::BignumPtr;
using tarn::detail::BioPtr;
using tarn::detail::EvpPkeyPtr;
using tarn::detail::SslCtxPtr;
using tarn::detail::SslPtr;
using tarn::detail::X509ExtPtr;
using tarn::detail::X509ExtStackPtr;
using tarn::detail::X509Ptr;
using tarn::detail::X509ReqPtr;
using tarn::test::CapturedOutput;
using tarn::test::issueCertificate;
using tarn::test::kCaPassphraseVariable;
using tarn::test::kTestCaPassphrase;
using tarn::test::makeTestCa;
using tarn::test::PeerCertOptions;
using tarn::test::readFile;
using tarn::test::ScopedChdir;
using tarn::test::ScopedTempDir;
using tarn::test::TestCaIdentity;
using tarn::test::TestCaOptions;
using tarn::test::writeFile;

constexpr char kCertFile[] = "topofetch.pem";
constexpr char kCsrFile[] = "topofetch.csr";
constexpr char kFqdn[] = "db1.example.net";
// 3650 days of 86400 seconds.
constexpr long kLifetimeSeconds = 315360000L;

// Sets (or, with null, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied, because the pointer from getenv may go stale once the variable
  // changes. An unset variable leaves saved_ without a value, which differs from a variable set to
  // an empty string: the destructor removes the first and restores the second.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  void set(const char *value) {
    if (value == nullptr) {
      unsetenv(name_.c_str());
    } else {
      setenv(name_.c_str(), value, 1);
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// The library never releases ctx; the tests do, so each case starts without
// one and nothing leaks.
void resetCtx() {
  // SSL_CTX_free accepts null, so this may follow a case that made no context. Clearing the
  // pointer keeps a second call from freeing the same context twice.
  SSL_CTX_free(ctx);
  ctx = nullptr;
}

// The names are sorted because directory_iterator gives no fixed order. Callers compare the whole
// list, so an unexpected leftover fails the test as surely as a missing file.
std::vector<std::string> directoryEntries(const fs::path &dir = ".") {
  std::vector<std::string> names;
  for (const auto &item : fs::directory_iterator(dir))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the labels from the BEGIN lines alone: "-----BEGIN CERTIFICATE-----" has 27 characters,
// and without the 11 in front and the 5 behind, the 11 of CERTIFICATE remain. Neither the block's
// body nor its END line is checked.
std::vector<std::string> pemBlockTypes(const std::string &text) {
  const std::string begin = "-----BEGIN ";
  const std::string end = "-----";
  std::vector<std::string> types;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(begin, 0) == 0 && line.size() > begin.size() + end.size()) {
      types.push_back(line.substr(begin.size(), line.size() - begin.size() - end.size()));
    }
  }
  return types;
}

// Gives the first certificate, passing over other blocks such as a key in front of it; null when
// the file cannot be opened or holds none.
X509Ptr readCertificate(const std::string &path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509ReqPtr readRequest(const std::string &path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  return X509ReqPtr(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr readPrivateKey(const std::string &path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  // Without a callback the last argument is the pass phrase, so an encrypted test CA key opens
  // without a prompt and a plain key opens as well.
  return EvpPkeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr,
                                                 const_cast<char *>(kTestCaPassphrase))
                       : nullptr);
}

std::vector<X509Ptr> readAllCertificates(const std::string &path) {
  std::vector<X509Ptr> certs;
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  while (in) {
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends on a read that finds no further certificate, and that read leaves an error in
  // the queue. It is cleared so that a later check does not pick it up.
  ERR_clear_error();
  return certs;
}

// The one-line form, such as /O=Tarn Tests/CN=peer.example.net; a name too long for the buffer is
// cut.
std::string nameText(const X509_NAME *name) {
  char text[512];
  return X509_NAME_oneline(name, text, sizeof text);
}

std::string extensionText(X509_EXTENSION *extension) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // Prints the value in OpenSSL's readable form, such as CA:FALSE, so that tests compare text and
  // not DER bytes.
  X509V3_EXT_print(out.get(), extension, 0, 0);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  // The memory BIO owns the bytes and frees them on return, so they are copied into the string.
  return std::string(data, static_cast<size_t>(length));
}

// The result of verifying cert against the certificates of the CA file.
int verifyAgainstCaFile(X509 *cert, const char *caFile = "orrery.pem") {
  // check refers to store, so it is declared second and thereby destroyed first.
  std::unique_ptr<X509_STORE, tarn::detail::Deleter<&X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, tarn::detail::Deleter<&X509_STORE_CTX_free>> check(
      X509_STORE_CTX_new());
  // -1 says that the check could not run at all; it is distinct from X509_V_OK, so a missing CA
  // file cannot pass for success.
  if (X509_STORE_load_file(store.get(), caFile) != 1 ||
      X509_STORE_CTX_init(check.get(), store.get(), cert, nullptr) != 1) {
    return -1;
  }
  // The outcome is read from the context's error code, which gives the reason for a refusal where
  // the return value gives only yes or no.
  X509_verify_cert(check.get());
  return X509_STORE_CTX_get_error(check.get());
}

mode_t permissionBits(const char *path) {
  struct stat info {};
  if (stat(path, &info) != 0) return 0;
  // Keeps the permission, set-id and sticky bits and drops the file type. The 0 returned for a
  // failed stat differs from the expected 0600, so a missing file fails the test.
  return info.st_mode & 07777;
}

const std::regex &errorCodeLine(const char *prefix) {
  // A regular expression is compiled once for each prefix, and std::map keeps the returned
  // reference valid when others are added. The prefix goes in unescaped, so it must hold no
  // special characters. "Failed to load cert file" then matches that text followed by a comma, a
  // space, a decimal number and a newline.
  static std::map<std::string, std::regex> cache;
  auto [it, added] = cache.try_emplace(prefix, std::string(prefix) + ", [0-9]+\n");
  return it->second;
}

// Each case works in a fresh working directory, without a CA pass phrase
// setting and without a TLS context.
class SslUtilsTest : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the context is released while the directory
  // and environment still stand.
  void TearDown() override { resetCtx(); }

  // Members are built top down and destroyed bottom up: chdir_ needs dir_ to exist, and at the end
  // it leaves the directory before dir_ removes it.
  ScopedTempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  ScopedEnv noPassphrase_{kCaPassphraseVariable, nullptr};
};

// ---------------------------------------------------------------------------
// Bootstrap arguments and the CA file

struct MissingArgumentCase {
  const char *fqdn;
  const char *certfile;
  const char *csrfile;
  // The exact text expected on standard error.
  const char *message;
  const char *why;
};

TEST_F(SslUtilsTest, InitSslStuffRefusesMissingNamesInOrder) {
  ASSERT_EQ(makeTestCa("."), "");
  // The CA file is present, so a missing name is the only reason to refuse. Rows with several
  // missing names pin the order of the checks: with a good FQDN, an empty certfile and a null
  // csrfile, the message is about certfile.
  const MissingArgumentCase cases[] = {
      {nullptr, kCertFile, kCsrFile, "init_ssl_stuff: no FQDN\n", "null FQDN"},
      {"", kCertFile, kCsrFile, "init_ssl_stuff: no FQDN\n", "empty FQDN"},
      {nullptr, nullptr, nullptr, "init_ssl_stuff: no FQDN\n", "the FQDN is checked first"},
      {kFqdn, nullptr, kCsrFile, "init_ssl_stuff: no certfile\n", "null certfile"},
      {kFqdn, "", nullptr, "init_ssl_stuff: no certfile\n", "empty certfile, before csrfile"},
      {kFqdn, kCertFile, nullptr, "init_ssl_stuff: no csrfile\n", "null csrfile"},
      {kFqdn, kCertFile, "", "init_ssl_stuff: no csrfile\n", "empty csrfile"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The first err() or out() ends the capture, so the call under test must come before it.
    CapturedOutput output;
    EXPECT_EQ(init_ssl_stuff(c.fqdn, c.certfile, c.csrfile), -1);
    EXPECT_EQ(output.err(), c.message);
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(ctx, nullptr);
    // A refusal must come before any file is written, so the CA file is still alone.
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"orrery.pem"});
  }
}

TEST_F(SslUtilsTest, WithoutCaFileNothingIsIssued) {
  CapturedOutput output;
  EXPECT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), -1);
  EXPECT_EQ(output.err(), "Cannot find orrery.pem\n");
  EXPECT_EQ(ctx, nullptr);
  // The directory began empty, so this shows that no key or request was left behind before the
  // missing CA file stopped the run.
  EXPECT_TRUE(directoryEntries().empty());
}

// ---------------------------------------------------------------------------
// First-use issuance through the bootstrap, for each form of the CA file

struct CaFileCase {
  TestCaOptions options;
  // Becomes part of the test's name, where GoogleTest allows letters, digits and underscores.
  const char *name;
};

// Adds a parameter to the fixture, so one test body runs for each form of the CA file, each time
// in a fresh directory.
class BootstrapIssuanceTest : public SslUtilsTest,
                              public ::testing::WithParamInterface<CaFileCase> {};

// This helper and the next three check the files or the context that issuance left. A failed
// ASSERT returns from the helper only, so the calling test goes on to the other helpers.
void expectIssuedKey(const std::string &certText) {
  EXPECT_EQ(pemBlockTypes(certText), (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}))
      << "an unencrypted PKCS#1 key first, then the certificate";
  EvpPkeyPtr key(read_rsa_key_from_pem_file(kCertFile));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  // Given a null pointer, EVP_PKEY_get_bn_param allocates the number and leaves it to the caller,
  // so ownedExponent takes it over to free it.
  BIGNUM *exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  BignumPtr ownedExponent(exponent);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  X509Ptr cert = readCertificate(kCertFile);
  ASSERT_TRUE(cert);
  // Both blocks may parse and still not belong together; this shows that the certificate carries
  // the public half of this key.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(permissionBits(kCertFile), 0600);
}

void expectIssuedCertificate(const std::string &fqdn) {
  X509Ptr cert = readCertificate(kCertFile);
  X509Ptr caCert = readCertificate("orrery.pem");
  ASSERT_TRUE(cert);
  ASSERT_TRUE(caCert);
  EXPECT_EQ(verifyAgainstCaFile(cert.get()), X509_V_OK);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(nameText(X509_get_subject_name(cert.get())),
            "/C=US/ST=Varnland/L=Dunmere/O=Quillon, LLC/OU=Orrery/CN=" + fqdn);
  // The CA here comes from makeTestCa, so its name is read from the file and not written out as
  // the subject is.
  EXPECT_EQ(nameText(X509_get_issuer_name(cert.get())),
            nameText(X509_get_subject_name(caCert.get())));

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  // ASN1_TIME_diff splits the span into whole days and remaining seconds: 3650 days and 0 seconds
  // give 3650 * 86400 + 0 = 315360000.
  EXPECT_EQ(days * 86400L + seconds, kLifetimeSeconds);

  // The order counts: the text checks below fetch extensions by position, from 0 for the basic
  // constraints to 5 for the alternative name. A change in the issuing order must change those
  // positions as well.
  const int expectedNids[] = {
      NID_basic_constraints,        NID_netscape_comment, NID_subject_key_identifier,
      NID_authority_key_identifier, NID_key_usage,        NID_subject_alt_name};
  ASSERT_EQ(X509_get_ext_count(cert.get()), 6);
  for (int i = 0; i < 6; ++i) {
    X509_EXTENSION *extension = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expectedNids[i]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0) << i;
  }
  EXPECT_EQ(extensionText(X509_get_ext(cert.get(), 0)), "CA:FALSE");
  EXPECT_EQ(extensionText(X509_get_ext(cert.get(), 1)), "\"Orrery Generated Certificate\"");
  // An authority key identifier can name the issuer by key identifier, by directory name and by
  // serial number; this one must hold all three.
  const std::string authorityKeyId = extensionText(X509_get_ext(cert.get(), 3));
  EXPECT_NE(authorityKeyId.find("keyid:"), std::string::npos) << authorityKeyId;
  EXPECT_NE(authorityKeyId.find("DirName:"), std::string::npos) << authorityKeyId;
  EXPECT_NE(authorityKeyId.find("serial:"), std::string::npos) << authorityKeyId;
  // Beyond being present, the identifier must have the right value: it has to equal the CA's own
  // subject key identifier, or a verifier would not accept that CA as the issuer.
  const ASN1_OCTET_STRING *caKeyId = X509_get0_subject_key_id(caCert.get());
  const ASN1_OCTET_STRING *authorityKeyIdValue = X509_get0_authority_key_id(cert.get());
  ASSERT_TRUE(caKeyId && authorityKeyIdValue);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(caKeyId, authorityKeyIdValue), 0);
  unsigned char keyHash[EVP_MAX_MD_SIZE];
  unsigned int keyHashLength = 0;
  // X509_pubkey_digest hashes the public key bits alone, without the algorithm header around them.
  // With SHA-1 this is the usual way to derive a subject key identifier.
  ASSERT_EQ(X509_pubkey_digest(cert.get(), EVP_sha1(), keyHash, &keyHashLength), 1);
  const ASN1_OCTET_STRING *subjectKeyId = X509_get0_subject_key_id(cert.get());
  ASSERT_TRUE(subjectKeyId);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(subjectKeyId)),
                        static_cast<size_t>(ASN1_STRING_length(subjectKeyId))),
            std::string(reinterpret_cast<const char *>(keyHash), keyHashLength))
      << "the subject key identifier is the hash of the certificate's own key";
  EXPECT_EQ(extensionText(X509_get_ext(cert.get(), 4)),
            "Digital Signature, Non Repudiation, Key Encipherment");
  EXPECT_EQ(extensionText(X509_get_ext(cert.get(), 5)), "DNS:" + fqdn);
}

void expectIssuedRequest(const std::string &fqdn) {
  X509ReqPtr req = readRequest(kCsrFile);
  ASSERT_TRUE(req);
  // Requests count versions from zero too, and 0 is the one version that PKCS#10 defines.
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
  // The request is checked with the key it carries, which proves that its maker held the private
  // key.
  EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
  EXPECT_EQ(nameText(X509_REQ_get_subject_name(req.get())),
            "/C=US/ST=Varnland/L=Dunmere/O=Quillon, LLC/OU=Orrery/CN=" + fqdn);
  X509ExtStackPtr extensions(X509_REQ_get_extensions(req.get()));
  ASSERT_TRUE(extensions);
  // The request asks for the alternative name alone; the other five extensions of the certificate
  // are added when it is issued.
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
  X509_EXTENSION *altName = sk_X509_EXTENSION_value(extensions.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(altName)), NID_subject_alt_name);
  EXPECT_EQ(extensionText(altName), "DNS:" + fqdn);
  EXPECT_EQ(pemBlockTypes(readFile(kCsrFile)), std::vector<std::string>{"CERTIFICATE REQUEST"});
}

void expectReadyContext() {
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  X509Ptr own = readCertificate(kCertFile);
  ASSERT_TRUE(own);
  // The context's certificate is borrowed and must not be freed here. Comparing it with the file
  // shows that the context was loaded from the issued identity.
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), own.get()), 0);
}

TEST_P(BootstrapIssuanceTest, FirstRunIssuesSecondRunReuses) {
  ASSERT_EQ(makeTestCa(".", GetParam().options), "");
  // The variable is set only for the encrypted form. The object lives in the outer scope, so the
  // setting lasts through the second run as well.
  std::optional<ScopedEnv> passphrase;
  if (GetParam().options.encryptedWithPassphrase) {
    passphrase.emplace(kCaPassphraseVariable, kTestCaPassphrase);
  }
  {
    CapturedOutput output;
    ASSERT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), 1) << output.err();
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(output.out(), "");
  }
  // The expected names are in sorted order, as directoryEntries returns them: orrery.pem,
  // topofetch.csr, topofetch.pem.
  EXPECT_EQ(directoryEntries(), (std::vector<std::string>{"orrery.pem", kCsrFile, kCertFile}))
      << "the three files and no leftovers";
  // entries is the library's table of subject fields. In the order C, ST, L, O, OU, CN the common
  // name has index 5, and the call must have put the FQDN there.
  EXPECT_STREQ(entries[5].value, kFqdn);
  // The texts are kept for the second run: a new key, request or signature would change them, so
  // equal text shows that nothing was issued again.
  const std::string certText = readFile(kCertFile);
  const std::string csrText = readFile(kCsrFile);
  expectIssuedKey(certText);
  expectIssuedCertificate(kFqdn);
  expectIssuedRequest(kFqdn);
  expectReadyContext();

  // Without its context, the second call has to start from the files that the first one left.
  resetCtx();
  CapturedOutput output;
  EXPECT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), 1);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(readFile(kCertFile), certText) << "an existing identity is used unchanged";
  EXPECT_EQ(readFile(kCsrFile), csrText);
  EXPECT_NE(ctx, nullptr);
}

// Options not named keep their defaults, so the second and third rows each differ from the first
// in one setting.
INSTANTIATE_TEST_SUITE_P(CaFileForms, BootstrapIssuanceTest,
                         ::testing::Values(CaFileCase{{}, "CertificateFirst"},
                                           CaFileCase{{.keyFirst = true}, "KeyFirst"},
                                           CaFileCase{{.encryptedWithPassphrase = true},
                                                      "EncryptedKeyWithPassphrase"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SslUtilsTest, InterruptedIssuanceLeavesNoIdentityAndTheNextRunIssuesAfresh) {
  // The fixture has removed the pass phrase variable, so the encrypted CA key cannot be opened and
  // issuance fails there.
  ASSERT_EQ(makeTestCa(".", {.encryptedWithPassphrase = true}), "");
  {
    CapturedOutput output;
    EXPECT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), -1);
    EXPECT_EQ(output.err(), "Error reading CA private key in file\n")
        << "no pass phrase setting: the CA key stays closed, and nobody is prompted";
    EXPECT_EQ(output.out(), "");
  }
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(directoryEntries(), std::vector<std::string>{"orrery.pem"})
      << "neither a key-only file nor temporary files are left behind";

  // The directory is the same as before, so success shows that the failed run left nothing in the
  // way of a later one.
  ScopedEnv passphrase(kCaPassphraseVariable, kTestCaPassphrase);
  CapturedOutput output;
  EXPECT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), 1);
  EXPECT_EQ(output.err(), "");
  // The pass phrase must not show up in the program's output.
  EXPECT_EQ(output.out().find(kTestCaPassphrase), std::string::npos);
  EXPECT_EQ(directoryEntries(), (std::vector<std::string>{"orrery.pem", kCsrFile, kCertFile}));
  X509Ptr cert = readCertificate(kCertFile);
  ASSERT_TRUE(cert);
  EXPECT_EQ(verifyAgainstCaFile(cert.get()), X509_V_OK);
}

TEST_F(SslUtilsTest, KeyOnlyFileIsNeverRepaired) {
  ASSERT_EQ(makeTestCa("."), "");
  ASSERT_EQ(issueCertificate(".", "peer.pem", "peer.example.net"), "");
  const std::string peerText = readFile("peer.pem");
  // issueCertificate writes the key block first, so a cut before the certificate's BEGIN line
  // leaves a file with the key alone.
  const std::string keyOnly = peerText.substr(0, peerText.find("-----BEGIN CERTIFICATE-----"));
  ASSERT_EQ(pemBlockTypes(keyOnly), std::vector<std::string>{"PRIVATE KEY"});
  writeFile(kCertFile, keyOnly);

  // The second run shows that the first neither completed the file nor replaced it: both must fail
  // alike and leave the same bytes.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    resetCtx();
    CapturedOutput output;
    EXPECT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), -1);
    const std::string &err = output.err();
    // The + 1 keeps the newline, which errorCodeLine expects. Without any newline, npos + 1 wraps
    // to 0, firstLine is empty and the match fails as it should.
    const std::string firstLine = err.substr(0, err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(firstLine, errorCodeLine("Failed to load cert file"))) << err;
    EXPECT_GT(err.size(), firstLine.size()) << "the error queue follows";
    EXPECT_EQ(readFile(kCertFile), keyOnly);
    EXPECT_EQ(directoryEntries(), (std::vector<std::string>{"orrery.pem", "peer.pem", kCertFile}));
  }
}

TEST_F(SslUtilsTest, IssuanceNeverWritesThroughLinksPlantedBesideTheIdentity) {
  ASSERT_EQ(makeTestCa("."), "");
  ScopedTempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  writeFile(victim, "precious\n");
  // The names that issuance wrote to when they were derived from the process
  // id, and the lock file's name.
  const std::string pid = std::to_string(getpid());
  const std::vector<std::string> planted = {std::string(kCertFile) + ".tmp." + pid,
                                            std::string(kCsrFile) + ".tmp." + pid,
                                            std::string(kCertFile) + ".lock"};
  // Each link leads to victim, so a writer that opened one of these names and followed the link
  // would change the file checked below.
  for (const auto &name : planted) fs::create_symlink(victim, name);

  CapturedOutput output;
  EXPECT_EQ(init_ssl_stuff(kFqdn, kCertFile, kCsrFile), 1) << output.err();
  EXPECT_EQ(readFile(victim), "precious\n");
  for (const char *issued : {kCertFile, kCsrFile}) {
    // symlink_status looks at the entry itself, where status would follow a link and report on its
    // target.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(issued))) << issued;
  }
  X509Ptr cert = readCertificate(kCertFile);
  EvpPkeyPtr key(read_rsa_key_from_pem_file(kCertFile));
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  std::vector<std::string> expected = {"orrery.pem", kCsrFile, kCertFile};
  // The planted names must all still be there, so they join the expected list; a name beyond these
  // would be a leftover.
  expected.insert(expected.end(), planted.begin(), planted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(directoryEntries(), expected) << "no temporary file left behind";
}

// The SHA-256 of a certificate, in hex.
std::string fingerprint(X509 *cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string stands for a digest that could not be made. The caller asserts that it is not
  // empty, so a missing certificate cannot count as a match.
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  std::string hex;
  // Room for two digits and the terminator: the byte 10 gives "0a", and the 32 bytes of a SHA-256
  // digest give 64 characters.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Eight first runs of topofetch at once in one directory: one identity is
// issued, and every run presents it.
TEST_F(SslUtilsTest, ConcurrentFirstRunsShareOneIdentity) {
  constexpr int kRuns = 8;
  ASSERT_EQ(makeTestCa("."), "");
  ScopedTempDir agentDir;
  const std::string peers = agentDir.file("peers");
  // The CA path is absolute, so it does not depend on the directory the agent works in. The record
  // of peers goes to a directory of its own, away from the files that the runs make.
  tarn::test::TestAgent agent({"--ca", fs::absolute("orrery.pem").string(), "--connections",
                               std::to_string(kRuns), "--record-peers", peers},
                              agentDir.path().string());
  ASSERT_TRUE(agent.started()) << agent.error();

  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // no growth can move the elements.
  std::vector<tarn::test::ProcessResult> results(kRuns);
  {
    // runProcess returns only when its child has ended, so it takes one thread for each run to
    // make the children overlap.
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      // i is copied, because the loop changes it while the thread runs. The other variables are
      // used by reference, which holds because the threads are joined before those go out of
      // scope.
      runs.emplace_back([&, i] {
        tarn::test::ProcessOptions options;
        options.workDir = fs::current_path().string();
        options.timeout = std::chrono::seconds(120);
        results[i] =
            tarn::test::runProcess({TARN_TOPOFETCH_BIN, "127.0.0.1:" + std::to_string(agent.port()),
                                    "ops", "graph" + std::to_string(i)},
                                   options);
      });
    }
    for (auto &run : runs) run.join();
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].exitStatus, 0) << results[i].err;
    // Each run was given an output name of its own, so one run's result cannot stand in for
    // another's.
    EXPECT_TRUE(fs::exists("graph" + std::to_string(i)));
  }
  // The agent must have ended before its record is read, or lines could still be missing.
  EXPECT_EQ(agent.wait(std::chrono::seconds(60)), 0) << agent.errors();

  X509Ptr cert = readCertificate(kCertFile);
  const std::string issued = fingerprint(cert.get());
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(pemBlockTypes(readFile(kCertFile)),
            (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}));
  std::istringstream lines(readFile(peers));
  int presented = 0;
  // A run with a different certificate shows up as an unequal line; a run that left no line shows
  // up in the count below.
  for (std::string line; std::getline(lines, line); ++presented) EXPECT_EQ(line, issued);
  EXPECT_EQ(presented, kRuns);
  std::vector<std::string> leftovers;
  for (const auto &name : directoryEntries()) {
    if (name.find(".tmp.") != std::string::npos || name.find(".lock") != std::string::npos) {
      leftovers.push_back(name);
    }
  }
  // The streamed part is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
}

// ---------------------------------------------------------------------------
// The context step on its own

TEST_F(SslUtilsTest, InitializeSslCtxReportsEachLoadFailure) {
  ASSERT_EQ(makeTestCa("."), "");
  ASSERT_EQ(issueCertificate(".", "peer.pem", "peer.example.net"), "");
  const std::string peerText = readFile("peer.pem");
  // The certificate is the last block of the file, so everything from its BEGIN line on is the
  // certificate without the key.
  writeFile("cert-only.pem", peerText.substr(peerText.find("-----BEGIN CERTIFICATE-----")));

  struct Case {
    const char *keyfile;
    bool garbageCaFile;
    const char *prefix;
    const char *why;
  };
  // Each bad file passes the steps before the one it is meant to fail: cert-only.pem loads as a
  // certificate and fails at the key, and peer.pem passes both and fails at the CA file.
  const Case cases[] = {
      {nullptr, false, "Failed to load cert file", "no file name"},
      {"missing.pem", false, "Failed to load cert file", "no such file"},
      {"cert-only.pem", false, "Failed to load private key file", "certificate without key"},
      {"peer.pem", true, "Failed to load CA file", "CA file without any certificate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The CA text is saved before it may be spoiled and written back at the end of the round, so
    // the next row and the good load after the loop find a usable CA file.
    const std::string caText = readFile("orrery.pem");
    if (c.garbageCaFile) writeFile("orrery.pem", "not a certificate\n");
    CapturedOutput output;
    EXPECT_EQ(initialize_ssl_ctx(c.keyfile), -1);
    const std::string &err = output.err();
    const std::string firstLine = err.substr(0, err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(firstLine, errorCodeLine(c.prefix))) << err;
    resetCtx();
    writeFile("orrery.pem", caText);
  }

  // The same directory now gives success, so the failures above came from the inputs of their
  // rows.
  CapturedOutput output;
  EXPECT_EQ(initialize_ssl_ctx("peer.pem"), 1);
  EXPECT_EQ(output.err(), "");
  EXPECT_NE(ctx, nullptr);
}

// ---------------------------------------------------------------------------
// The three issuance steps on their own

TEST_F(SslUtilsTest, MakePrivateKeyWritesAnOwnerOnlyPkcs1Key) {
  // A file that exists with mode 0644 is the harder case: the mode given when opening a file
  // applies only if the file is created, so an old file would keep its wider permissions.
  writeFile("key.pem", "an older, wider file\n");
  ASSERT_EQ(chmod("key.pem", 0644), 0);
  CapturedOutput output;
  EXPECT_EQ(make_private_key("key.pem"), 1);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(permissionBits("key.pem"), 0600) << "also over a file that was 0644";
  const std::string text = readFile("key.pem");
  EXPECT_EQ(pemBlockTypes(text), std::vector<std::string>{"RSA PRIVATE KEY"});
  EXPECT_EQ(text.find("older"), std::string::npos) << "the old content is gone";
  EvpPkeyPtr key(read_rsa_key_from_pem_file("key.pem"));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST_F(SslUtilsTest, MakePrivateKeyFailures) {
  // The cast gives both elements the type const char *, which the list needs for its type to be
  // deduced.
  for (const char *name : {static_cast<const char *>(nullptr), ""}) {
    CapturedOutput output;
    EXPECT_EQ(make_private_key(name), -1);
    EXPECT_EQ(output.err(), "No cert file\n");
  }
  CapturedOutput output;
  EXPECT_EQ(make_private_key("no-such-dir/key.pem"), -1) << "an unwritten key is a failure";
  // The last part is the system's text for ENOENT, the error for a missing parent directory.
  EXPECT_EQ(output.err(),
            "make_private_key: cannot create no-such-dir/key.pem: "
            "No such file or directory\n");
  EXPECT_TRUE(directoryEntries().empty());
}

// A CA, a peer key with its certificate, and a good request for kFqdn made
// from that key.
class IssuanceStepsTest : public SslUtilsTest {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the bodies can rely on
  // orrery.pem, peer.pem and good.csr.
  void SetUp() override {
    ASSERT_EQ(makeTestCa("."), "");
    ASSERT_EQ(issueCertificate(".", "peer.pem", "peer.example.net"), "");
    CapturedOutput output;
    ASSERT_EQ(create_cert_request(kFqdn, "peer.pem", "good.csr"), 1) << output.err();
  }
};

TEST_F(IssuanceStepsTest, CreateCertRequestFailures) {
  BioPtr encrypted(BIO_new_file("encrypted-key.pem", "w"));
  EvpPkeyPtr peerKey = readPrivateKey("peer.pem");
  ASSERT_TRUE(peerKey);
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(encrypted.get(), peerKey.get(), EVP_aes_256_cbc(),
                                          "secret", 6, nullptr, nullptr),
            1);
  // Freeing the BIO closes the file and writes out what it buffered; the library would otherwise
  // read an incomplete key.
  encrypted.reset();
  const std::string peerText = readFile("peer.pem");
  writeFile("cert-only.pem", peerText.substr(peerText.find("-----BEGIN CERTIFICATE-----")));
  // With "DNS:" in front, 508 characters become 512, and the terminator makes 513, one more than
  // fits.
  const std::string longName(508, 'h');

  struct Case {
    const char *fqdn;
    const char *certfile;
    const char *csrfile;
    const char *message;
    const char *why;
  };
  const Case cases[] = {
      {nullptr, "peer.pem", "x.csr", "create_cert_request: no FQDN\n", "null FQDN"},
      {"", "peer.pem", "x.csr", "create_cert_request: no FQDN\n", "empty FQDN"},
      {kFqdn, "peer.pem", nullptr, "create_cert_request: no CSR file\n", "null request file"},
      {kFqdn, "peer.pem", "", "create_cert_request: no CSR file\n", "empty request file"},
      {longName.c_str(), "peer.pem", "x.csr", "create_cert_request: FQDN too long\n",
       "DNS:<fqdn> must fit 512 bytes"},
      {kFqdn, "missing.pem", "x.csr", "Error reading private key file\n", "no key file"},
      {kFqdn, nullptr, "x.csr", "Error reading private key file\n", "no key file name"},
      {kFqdn, "cert-only.pem", "x.csr", "Error reading private key in file\n", "no key in it"},
      {kFqdn, "encrypted-key.pem", "x.csr", "Error reading private key in file\n",
       "an encrypted key is refused, never prompted for"},
      {kFqdn, "peer.pem", "no-such-dir/x.csr", "Error writing to request file\n",
       "request file cannot be created"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    CapturedOutput output;
    EXPECT_EQ(create_cert_request(c.fqdn, c.certfile, c.csrfile), -1);
    EXPECT_EQ(output.err(), c.message);
    // Whichever step refused, no request file may remain. The row with the missing directory names
    // another path, which cannot be created at all.
    EXPECT_FALSE(fs::exists("x.csr"));
  }
}

TEST_F(IssuanceStepsTest, CreateCertRequestReportsAnUnknownSubjectField) {
  const char *saved = entries[0].key;
  entries[0].key = "noSuchFieldName";
  CapturedOutput output;
  const int result = create_cert_request(kFqdn, "peer.pem", "x.csr");
  // The table belongs to the whole process, so the old key goes back before the checks; later
  // cases would otherwise meet the unknown field.
  entries[0].key = saved;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.err(), "Error finding NID for noSuchFieldName\n");
}

TEST_F(IssuanceStepsTest, CertificatesOfOneCaAllCarrySerialOne) {
  ASSERT_EQ(create_cert_request("db2.example.net", "peer.pem", "second.csr"), 1);
  // generate_cert adds to a file that is already there. Old text in one file and none in the other
  // cover both starts, and reading PEM later skips the text in front of the block.
  writeFile("first.pem", "whatever the file held before\n");
  writeFile("second.pem", "");
  CapturedOutput output;
  EXPECT_EQ(generate_cert("first.pem", "good.csr"), 1);
  EXPECT_EQ(generate_cert("second.pem", "second.csr"), 1);
  EXPECT_EQ(output.err(), "");
  // With position 0, rfind looks at the start only, so a result of 0 means that the file begins
  // with the old line and the certificate follows directly.
  EXPECT_EQ(readFile("first.pem").rfind("whatever the file held before\n-----BEGIN CERTIFICATE", 0),
            0u)
      << "the certificate is appended";
  X509Ptr first = readCertificate("first.pem");
  X509Ptr second = readCertificate("second.pem");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(first.get())), 1);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(second.get())), 1);
  EXPECT_NE(nameText(X509_get_subject_name(first.get())),
            nameText(X509_get_subject_name(second.get())));
  EXPECT_EQ(verifyAgainstCaFile(second.get()), X509_V_OK);
}

// Each shape leads generate_cert to a different refusal, as the table in GenerateCertFailures
// shows.
enum class RequestShape { withoutExtensions, withoutAltName, mismatchedSignature };

// A request for CN=odd.example.net signed by key; a mismatched one names
// otherKey as its public key.
void writeOddRequest(const char *path, RequestShape shape, EVP_PKEY *key, EVP_PKEY *otherKey) {
  X509ReqPtr req(X509_REQ_new());
  ASSERT_TRUE(req);
  ASSERT_EQ(X509_REQ_set_pubkey(req.get(), key), 1);
  ASSERT_EQ(X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("odd.example.net"),
                                       -1, -1, 0),
            1);
  if (shape != RequestShape::withoutExtensions) {
    // The mismatched request carries a good alternative name, so its signature is the only thing
    // wrong. The one without an alternative name gets basicConstraints, so that its extension list
    // exists but lacks the needed entry.
    const bool altName = shape == RequestShape::mismatchedSignature;
    X509ExtPtr extension(X509V3_EXT_conf(nullptr, nullptr,
                                         altName ? "subjectAltName" : "basicConstraints",
                                         altName ? "DNS:odd.example.net" : "CA:FALSE"));
    ASSERT_TRUE(extension);
    X509ExtStackPtr list(sk_X509_EXTENSION_new_null());
    // A successful push hands the extension to the list, so release() gives up the first owner's
    // claim and the extension is not freed twice.
    ASSERT_GT(sk_X509_EXTENSION_push(list.get(), extension.release()), 0);
    ASSERT_EQ(X509_REQ_add_extensions(req.get(), list.get()), 1);
  }
  ASSERT_GT(X509_REQ_sign(req.get(), key, EVP_sha256()), 0);
  // Swapping the public key after signing leaves a signature by key in a request that names
  // otherKey, so a check with the request's own key fails.
  if (shape == RequestShape::mismatchedSignature) {
    ASSERT_EQ(X509_REQ_set_pubkey(req.get(), otherKey), 1);
  }
  BioPtr out(BIO_new_file(path, "w"));
  ASSERT_TRUE(out);
  ASSERT_EQ(PEM_write_bio_X509_REQ(out.get(), req.get()), 1);
}

TEST_F(IssuanceStepsTest, GenerateCertFailures) {
  EvpPkeyPtr peerKey = readPrivateKey("peer.pem");
  // Serves only as the foreign key of the mismatched request; it differs from the peer key because
  // the two belong to different roles.
  EvpPkeyPtr caKey = readPrivateKey("orrery.pem");
  ASSERT_TRUE(peerKey);
  ASSERT_TRUE(caKey);
  writeOddRequest("no-extensions.csr", RequestShape::withoutExtensions, peerKey.get(), nullptr);
  writeOddRequest("no-alt-name.csr", RequestShape::withoutAltName, peerKey.get(), nullptr);
  writeOddRequest("bad-signature.csr", RequestShape::mismatchedSignature, peerKey.get(),
                  caKey.get());
  writeFile("garbage.csr", "-----BEGIN CERTIFICATE REQUEST-----\nnot base64\n");
  const std::string caText = readFile("orrery.pem");
  // The END line has 25 characters and its newline makes 26, so the cut falls right behind the
  // certificate. This relies on makeTestCa putting the certificate first by default; the two
  // assertions on block types confirm both halves.
  const std::string caCertOnly = caText.substr(0, caText.find("-----END CERTIFICATE-----\n") + 26);
  const std::string caKeyOnly = caText.substr(caCertOnly.size());
  ASSERT_EQ(pemBlockTypes(caCertOnly), std::vector<std::string>{"CERTIFICATE"});
  ASSERT_EQ(pemBlockTypes(caKeyOnly), std::vector<std::string>{"PRIVATE KEY"});
  // The encrypted CA file goes to a subdirectory, so making it does not replace the plain
  // orrery.pem here.
  ASSERT_EQ(makeTestCa("encrypted", {.encryptedWithPassphrase = true}), "");
  const std::string encryptedCa = readFile("encrypted/orrery.pem");

  struct Case {
    const char *csrfile;
    std::string caFile;  // the CA file's content; empty: no CA file
    // Null means that the variable is not set.
    const char *passphrase;
    const char *message;
    const char *why;
  };
  // Each row spoils one input and keeps the others good, so the message can come from one step
  // only. The three rows about pass phrases and missing keys share a message, because in each of
  // them no CA key can be read.
  const Case cases[] = {
      {"missing.csr", caText, nullptr, "Error reading request file\n", "no request file"},
      {"garbage.csr", caText, nullptr, "Error reading request in file\n", "no request in it"},
      {"bad-signature.csr", caText, nullptr, "Error verifying signature on certificate\n",
       "the signature is not by the request's key"},
      {"good.csr", "", nullptr, "Error reading CA certificate file\n", "no CA file"},
      {"good.csr", caKeyOnly, nullptr, "Error reading CA certificate in file\n",
       "CA file without certificate"},
      {"good.csr", caCertOnly, nullptr, "Error reading CA private key in file\n",
       "CA file without key"},
      {"good.csr", encryptedCa, nullptr, "Error reading CA private key in file\n",
       "encrypted CA key and no pass phrase setting"},
      {"good.csr", encryptedCa, "not the pass phrase", "Error reading CA private key in file\n",
       "encrypted CA key and a wrong pass phrase"},
      {"no-extensions.csr", caText, nullptr, "Error getting the request's extensions\n",
       "request without extensions"},
      {"no-alt-name.csr", caText, nullptr, "Error adding subjectAltName to certificate\n",
       "request with extensions but no subjectAltName"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The CA file is removed or written anew in each round, so no row depends on what the row
    // before left.
    if (c.caFile.empty()) {
      fs::remove("orrery.pem");
    } else {
      writeFile("orrery.pem", c.caFile);
    }
    writeFile("out.pem", "kept\n");
    // Destroyed at the end of the round, so a pass phrase does not reach the next row.
    ScopedEnv passphrase(kCaPassphraseVariable, c.passphrase);
    CapturedOutput output;
    EXPECT_EQ(generate_cert("out.pem", c.csrfile), -1);
    EXPECT_EQ(output.err(), c.message);
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(readFile("out.pem"), "kept\n") << "nothing is appended";
  }

  // With a good CA file and a good request, the missing directory is the only cause left.
  writeFile("orrery.pem", caText);
  CapturedOutput output;
  EXPECT_EQ(generate_cert("no-such-dir/out.pem", "good.csr"), -1);
  EXPECT_EQ(output.err(), "Error writing to certificate file\n");
}

TEST_F(IssuanceStepsTest, GenerateCertOpensAnEncryptedCaKeyWithThePassphraseSetting) {
  // This replaces the CA file from SetUp. The key block now comes first and is encrypted, so one
  // call covers both the block order and the pass phrase.
  ASSERT_EQ(makeTestCa(".", {.keyFirst = true, .encryptedWithPassphrase = true}), "");
  ScopedEnv passphrase(kCaPassphraseVariable, kTestCaPassphrase);
  writeFile("out.pem", "");
  CapturedOutput output;
  EXPECT_EQ(generate_cert("out.pem", "good.csr"), 1);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(output.out(), "");
  X509Ptr cert = readCertificate("out.pem");
  ASSERT_TRUE(cert);
  EXPECT_EQ(verifyAgainstCaFile(cert.get()), X509_V_OK);
}

TEST_F(IssuanceStepsTest, CaFileWithSeveralCertificatesIssuesWithTheFirst) {
  const std::string primary = readFile("orrery.pem");
  ASSERT_EQ(makeTestCa("other", {.identity = TestCaIdentity::other}), "");
  const std::string other = readFile("other/orrery.pem");
  // Only the other CA's certificate is appended, not its key, so the one key in the file still
  // belongs to the first certificate.
  const std::string otherCert = other.substr(0, other.find("-----END CERTIFICATE-----\n") + 26);
  writeFile("orrery.pem", primary + otherCert);
  writeFile("out.pem", "");
  CapturedOutput output;
  EXPECT_EQ(generate_cert("out.pem", "good.csr"), 1);
  X509Ptr cert = readCertificate("out.pem");
  X509Ptr first = readCertificate("orrery.pem");
  ASSERT_TRUE(cert);
  ASSERT_TRUE(first);
  // The two CAs have different names, so the issuer name tells which certificate was used.
  EXPECT_EQ(nameText(X509_get_issuer_name(cert.get())),
            nameText(X509_get_subject_name(first.get())));
  // Confirms that the file did hold two certificates, so that taking the first was a choice.
  EXPECT_EQ(readAllCertificates("orrery.pem").size(), 2u);
}

TEST_F(IssuanceStepsTest, ReadRsaKeyFromPemFile) {
  // An EC key is a readable private key, so this file can be refused only for the kind of its key.
  EvpPkeyPtr ecKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ecKey);
  BioPtr ecOut(BIO_new_file("ec.pem", "w"));
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(ecOut.get(), ecKey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  ecOut.reset();
  const std::string peerText = readFile("peer.pem");
  writeFile("cert-only.pem", peerText.substr(peerText.find("-----BEGIN CERTIFICATE-----")));

  struct Case {
    const char *filename;
    bool expectKey;
    const char *message;
    const char *why;
  };
  // A null or empty name gets a message; the later failures give null without one, which the empty
  // message column checks as well.
  const Case cases[] = {
      {nullptr, false, "Cant read rsa from null file\n", "null name"},
      {"", false, "Cant read rsa from null file\n", "empty name"},
      {"missing.pem", false, "", "no such file: silent"},
      {"cert-only.pem", false, "", "no private key in the file"},
      {"ec.pem", false, "", "a private key, but not RSA"},
      {"peer.pem", true, "", "RSA key before a certificate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    CapturedOutput output;
    EvpPkeyPtr key(read_rsa_key_from_pem_file(c.filename));
    EXPECT_EQ(static_cast<bool>(key), c.expectKey);
    if (key) {
      EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    }
    EXPECT_EQ(output.err(), c.message);
  }
}

// ---------------------------------------------------------------------------
// FQDN, lock table and the small operations

struct FqdnCase {
  const char *host;
  const char *domain;
  const char *expected;
  const char *why;
};

TEST(ComposeFqdn, JoinsHostAndDomainUnlessTheDomainIsInside) {
  // The rows pin down the direction of the search: the domain is looked for inside the host. "net"
  // occurs in nettester, so nothing is joined, while example does not contain example.net and
  // becomes example.example.net.
  const FqdnCase cases[] = {
      {"db1.example.net", "example.net", "db1.example.net", "host already qualified"},
      {"db1", "example.net", "db1.example.net", "short host gets the domain"},
      {"db1", "(none)", "db1", "Linux's word for no domain"},
      {"db1", "", "db1", "no domain"},
      {"nettester", "net", "nettester", "a plain substring test, not a suffix test"},
      {"example", "example.net", "example.example.net", "host inside the domain is not enough"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char out[512];
    // The limit does not count the terminator, so 511 fits a buffer of 512.
    tarn::detail::composeFqdn(c.host, c.domain, out, 511);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(ComposeFqdn, CutsToMaxlen) {
  char out[40];
  // The fill makes a write past the limit visible. The host has 33 characters, so with a limit of
  // 32 the last one is cut; text and terminator take bytes 0 to 32, and byte 33 must still hold x.
  std::memset(out, 'x', sizeof out);
  tarn::detail::composeFqdn("a-rather-long-host-name-of-thirty", "example.net", out, 32);
  EXPECT_STREQ(out, "a-rather-long-host-name-of-thirt");
  EXPECT_EQ(out[33], 'x') << "nothing written past maxlen + 1 bytes";

  // The buffer still holds the longer name, so the shorter result must bring its own terminator.
  tarn::detail::composeFqdn("db1", "example.net", out, 32);
  EXPECT_STREQ(out, "db1.example.net");
}

TEST(GetFqdn, RefusesBadArguments) {
  // The buffer has room for more than 31 characters, so that row is refused for its limit and not
  // for lack of space. The text shows whether a refused call wrote to it.
  char buffer[64] = "untouched";
  const struct {
    char *fqdn;
    int maxlen;
    const char *why;
  } cases[] = {
      {nullptr, 511, "null buffer"},
      {buffer, 31, "below the 32-byte minimum"},
      {buffer, -1, "negative length"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    CapturedOutput output;
    EXPECT_EQ(get_fqdn(c.fqdn, c.maxlen), -1);
    EXPECT_EQ(output.err(), "get_fqdn: invalid args\n");
    EXPECT_STREQ(buffer, "untouched");
  }
}

TEST(GetFqdn, ComposesTheMachinesNames) {
  // gethostname may leave a cut name without a terminator. The buffers start as zeros and only 127
  // of the 128 bytes are offered, so the last byte ends the text in any case.
  char host[128] = {};
  char domain[128] = {};
  ASSERT_EQ(gethostname(host, 127), 0);
  // The result may be ignored: after a failure domain is still empty, which composeFqdn takes as
  // no domain.
  [[maybe_unused]] const int unexamined = getdomainname(domain, 127);
  char expected[512];
  // The expected name is joined by the function tested above, so this case checks how the
  // machine's names are obtained and passed on, whatever they are.
  tarn::detail::composeFqdn(host, domain, expected, 511);

  char fqdn[512];
  CapturedOutput output;
  EXPECT_EQ(get_fqdn(fqdn, 511), 1);
  EXPECT_STREQ(fqdn, expected);

  // 32 is the smallest accepted limit and needs 33 bytes with the terminator. The result must be
  // the first 32 characters of the full name, or all of it when it is shorter.
  char shortFqdn[33];
  EXPECT_EQ(get_fqdn(shortFqdn, 32), 1);
  EXPECT_EQ(std::string(shortFqdn), std::string(expected).substr(0, 32));
  EXPECT_EQ(output.err(), "");
}

TEST(LockTable, SetupAndCleanupResults) {
  THREAD_cleanup();  // whatever an earlier case left
  EXPECT_EQ(THREAD_cleanup(), 0) << "no table";
  EXPECT_EQ(terminate_ssl_stuff(), 0);
  EXPECT_EQ(THREAD_setup(), 1);
  EXPECT_EQ(THREAD_cleanup(), 1);
  EXPECT_EQ(THREAD_cleanup(), 0);
  EXPECT_EQ(THREAD_setup(), 1);
  // terminate_ssl_stuff returns 0 with or without a table, so only the THREAD_cleanup after it can
  // show that the table is gone.
  EXPECT_EQ(terminate_ssl_stuff(), 0);
  EXPECT_EQ(THREAD_cleanup(), 0) << "terminate_ssl_stuff took the table down";
}

TEST(SmallOperations, SeedAndHomeDir) {
  EXPECT_EQ(seed_prng(), 1);
  char dirname[64] = "untouched";
  // No home directory is delivered here: the expected result is -1, with the buffer left as it
  // was.
  EXPECT_EQ(get_home_dir("topofetch", dirname, sizeof dirname), -1);
  EXPECT_STREQ(dirname, "untouched");
}

// ---------------------------------------------------------------------------
// The peer certificate check over real handshakes

class SocketPair {
 public:
  SocketPair() {
    // With both ends at -1 the destructor closes nothing, and SSL_set_fd or the handshake shows
    // the failure.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    // Bounds every wait of a handshake that goes wrong.
    const timeval limit{10, 0};
    for (int fd : fds_) {
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
  }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  // A copy would close the same descriptors a second time.
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  int client() const { return fds_[0]; }
  int server() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

struct Handshake {
  SocketPair sockets;  // outlives the TLS objects below
  SslPtr client;
  SslPtr server;
  bool clientOk = false;
  bool serverOk = false;
};

// Runs one handshake: the server side in a thread, the client side here.
void runHandshake(Handshake &h, SSL_CTX *clientCtx, SSL_CTX *serverCtx, bool clientVerifies) {
  h.client.reset(SSL_new(clientCtx));
  h.server.reset(SSL_new(serverCtx));
  ASSERT_TRUE(h.client && h.server);
  ASSERT_EQ(SSL_set_fd(h.client.get(), h.sockets.client()), 1);
  ASSERT_EQ(SSL_set_fd(h.server.get(), h.sockets.server()), 1);
  // Setting this on the one connection leaves the shared context as it is. The handshake then goes
  // on whatever certificate the server sends, but OpenSSL still records the verify result, which a
  // later check can read.
  if (!clientVerifies) SSL_set_verify(h.client.get(), SSL_VERIFY_NONE, nullptr);
  // Each side waits for messages from the other, so the two handshake calls must run at the same
  // time. serverOk is written by the thread and may be read only after the join.
  std::thread server([&h] { h.serverOk = SSL_accept(h.server.get()) == 1; });
  h.clientOk = SSL_connect(h.client.get()) == 1;
  // A failed client handshake sends an alert, which ends the server's too;
  // otherwise shutting the socket does.
  if (!h.clientOk) shutdown(h.sockets.client(), SHUT_RDWR);
  server.join();
  // Removes what a failed client handshake queued. OpenSSL keeps one queue for each thread, so
  // this does not concern the server's errors.
  ERR_clear_error();
}

// Null tells the caller that a file could not be loaded. One PEM file is passed twice, because
// issueCertificate puts the key and the certificate together.
SslCtxPtr serverContext(const char *pemFile, bool askForClientCert) {
  SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  if (!server || SSL_CTX_use_certificate_chain_file(server.get(), pemFile) != 1 ||
      SSL_CTX_use_PrivateKey_file(server.get(), pemFile, SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  if (askForClientCert) {
    if (SSL_CTX_load_verify_locations(server.get(), "orrery.pem", nullptr) != 1) return nullptr;
    // SSL_VERIFY_PEER alone asks for a client certificate but lets a client without one through.
    // The anonymous client depends on this; SSL_VERIFY_FAIL_IF_NO_PEER_CERT would end its
    // handshake.
    SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER, nullptr);
  }
  return server;
}

// A session as it stands between the handshake and the check: connected, but not authenticated.
// The Handshake object keeps ownership of ssl and must outlive the session.
tarnSession_t sessionOver(SSL *ssl) {
  tarnSession_t session{};
  session.flags = TARN_SESSION_OUTGOING | TARN_SESSION_CONNECTED;
  session.ssl = ssl;
  return session;
}

// Must stay equal to the flags that sessionOver sets, because the tests compare the whole value.
constexpr int kFlagsBefore = TARN_SESSION_OUTGOING | TARN_SESSION_CONNECTED;

// Our own identity ("client.pem", from the primary CA) in ctx, and peers
// issued by the primary CA and by another one.
class CheckCertificateTest : public SslUtilsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(makeTestCa("."), "");
    // The second CA lives in a subdirectory, so orrery.pem in the working directory remains the
    // primary one, and a certificate from the second does not verify against it.
    ASSERT_EQ(makeTestCa("other", {.identity = TestCaIdentity::other}), "");
    ASSERT_EQ(issueCertificate(".", "client.pem", "client.example.net"), "");
    ASSERT_EQ(issueCertificate(".", "agent.pem", "agent.example.net"), "");
    ASSERT_EQ(issueCertificate(".", "bare.pem", "bare.example.net", {.withExtensions = false}), "");
    ASSERT_EQ(issueCertificate(".", "expired.pem", "old.example.net", {.expired = true}), "");
    ASSERT_EQ(issueCertificate("other", "stranger.pem", "stranger.example.net"), "");
    CapturedOutput output;
    // This step loads an identity that already exists, so client.pem and the CA file have to be
    // written before it.
    ASSERT_EQ(initialize_ssl_ctx("client.pem"), 1) << output.err();
  }
};

struct PeerCase {
  const char *serverPem;
  bool clientVerifies;
  bool handshakeOk;
  // Unused in rows where the handshake fails, as the loop then moves on before the check.
  int result;
  const char *message;
  const char *why;
};

TEST_F(CheckCertificateTest, JudgesTheServersCertificate) {
  // The stranger appears twice. With verification on, the handshake stops it before
  // check_certificate is reached; with verification off, the handshake succeeds and the check must
  // refuse on its own.
  const PeerCase cases[] = {
      {"agent.pem", true, true, 1, "", "issued by the CA of the CA file"},
      {"bare.pem", true, true, 1, "check_certificate: peer cert didnt have extensions\n",
       "same CA, no extensions: accepted with a line"},
      {"stranger.pem", true, false, 0, "", "another CA: the handshake itself fails"},
      {"stranger.pem", false, true, -1, "Certificate does not verify\n",
       "another CA, verification not enforced: the check refuses"},
      {"expired.pem", false, true, -1, "Certificate does not verify\n",
       "expired, verification not enforced: the check refuses"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    SslCtxPtr server = serverContext(c.serverPem, false);
    ASSERT_TRUE(server);
    Handshake h;
    runHandshake(h, ctx, server.get(), c.clientVerifies);
    EXPECT_EQ(h.clientOk, c.handshakeOk);
    if (!h.clientOk) {
      // Shows that the certificate caused the failure, and not a time-out or a broken socket.
      EXPECT_NE(SSL_get_verify_result(h.client.get()), X509_V_OK);
      continue;
    }
    tarnSession_t session = sessionOver(h.client.get());
    CapturedOutput output;
    EXPECT_EQ(check_certificate(&session), c.result);
    EXPECT_EQ(output.err(), c.message);
    EXPECT_EQ(output.out(), "");
    // Success adds one flag to those already set; a refusal must leave the flags exactly as they
    // were.
    EXPECT_EQ(session.flags,
              c.result == 1 ? kFlagsBefore | TARN_SESSION_AUTHENTICATED : kFlagsBefore);
  }
}

TEST_F(CheckCertificateTest, JudgesTheClientsCertificateOnTheServerSide) {
  SslCtxPtr server = serverContext("agent.pem", true);
  ASSERT_TRUE(server);
  // No certificate is loaded into this context, so its client has none to present.
  SslCtxPtr anonymous(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(anonymous);
  const struct {
    SSL_CTX *clientCtx;
    int result;
    const char *why;
  } cases[] = {
      {ctx, 1, "the client presents its CA-issued certificate"},
      {anonymous.get(), 0, "no client certificate: usable, not authenticated"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Handshake h;
    // The last argument turns off the client's own check: the anonymous context has no CA loaded,
    // and this case is about the server's view.
    runHandshake(h, c.clientCtx, server.get(), false);
    // Both results matter, because under TLS 1.3 the client can finish before the server has dealt
    // with the client's certificate.
    ASSERT_TRUE(h.clientOk && h.serverOk);
    tarnSession_t session = sessionOver(h.server.get());
    CapturedOutput output;
    EXPECT_EQ(check_certificate(&session), c.result);
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(session.flags,
              c.result == 1 ? kFlagsBefore | TARN_SESSION_AUTHENTICATED : kFlagsBefore);
  }
}

TEST(CheckCertificate, NullSessionOrNoTlsObject) {
  // Value initialisation leaves ssl null, as in a session on which no TLS handshake was begun.
  // Both calls must fail silently, and the flags must stay 0.
  tarnSession_t withoutTls{};
  CapturedOutput output;
  EXPECT_EQ(check_certificate(nullptr), -1);
  EXPECT_EQ(check_certificate(&withoutTls), -1);
  EXPECT_EQ(withoutTls.flags, 0);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(output.out(), "");
}

}  // namespace
