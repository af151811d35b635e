/*
 * Makes two CA directories and has the library set up its TLS identity from the first. SetUp works
 * inside that directory because init_ssl_stuff gets relative file names; caFile and otherCaFile
 * may be called only between SetUp and TearDown.
 */
#include "support/tls_environment.h"

#include <tarn/ssl_utils.h>

#include "support/test_ca.h"

namespace tarn::test {

void TlsEnvironment::SetUp() {
  caDir_ = std::make_unique<ScopedTempDir>();
  otherCaDir_ = std::make_unique<ScopedTempDir>();
  ASSERT_EQ(makeTestCa(caDir_->path()), "");
  ASSERT_EQ(makeTestCa(otherCaDir_->path(), {.identity = TestCaIdentity::other}), "");
  ScopedChdir inCaDir(caDir_->path());
  char fqdn[512] = {};
  get_fqdn(fqdn, sizeof fqdn - 1);
  ASSERT_EQ(init_ssl_stuff(fqdn, "client.pem", "client.csr"), 1);
}

void TlsEnvironment::TearDown() {
  caDir_.reset();
  otherCaDir_.reset();
}

std::string TlsEnvironment::caFile() { return caDir_->file(kTestCaFileName); }
std::string TlsEnvironment::otherCaFile() { return otherCaDir_->file(kTestCaFileName); }

}  // namespace tarn::test
