// The C functions of the public extension headers that live in the TLS
// layer: the identity check and issuance, and the deferred peer verdict, as
// programs call them, against the internals they wrap.
#include <gtest/gtest.h>
#include <tarn/tarn_identity.h>
#include <tarn/tarn_session_ext.h>

#include <cstring>
#include <string>
#include <thread>

#include "peer_verdict.h"
#include "ssl_identity.h"
#include "support/temp_dir.h"

namespace tarn::test {
namespace {

TEST(IdentityCApi, CheckAgreesWithTheLibrarysOwn) {
  ScopedTempDir dir;
  const std::string empty = dir.file("empty.pem");
  const std::string garbage = dir.file("garbage.pem");
  writeFile(empty, "");
  writeFile(garbage, "neither a key nor a certificate\n");
  const struct {
    std::string path;
    tarnIdentityStatus_t status;
  } cases[] = {
      {dir.file("missing.pem"), tarnIdentityMissing},
      {empty, tarnIdentityEmpty},
      {garbage, tarnIdentityNoKey},
  };
  for (const auto &c : cases) {
    tarnIdentityCheck_t check;
    std::memset(&check, 0x55, sizeof check);
    ASSERT_EQ(tarnCheckIdentity(c.path.c_str(), &check), 1) << c.path;
    const detail::IdentityCheck own = detail::checkIdentity(c.path.c_str());
    EXPECT_EQ(check.status, c.status) << c.path;
    EXPECT_EQ(check.sysErrno, own.sysErrno) << c.path;
    EXPECT_EQ(std::string(check.reason), own.reason) << c.path;
    EXPECT_EQ(check.notAfter, own.notAfter) << c.path;
  }
  tarnIdentityCheck_t check{};
  EXPECT_EQ(tarnCheckIdentity(nullptr, &check), -1);
  EXPECT_EQ(tarnCheckIdentity(empty.c_str(), nullptr), -1);
  EXPECT_EQ(tarnInspectCaFile(nullptr), -1);
  EXPECT_EQ(tarnProvideIdentity(nullptr, empty.c_str(), empty.c_str(), 0, 1), tarnIdentityFailed);
}

TEST(PeerVerdictCApi, DeferIsProcessWideAndNoSessionHasNoAlert) {
  EXPECT_EQ(tarnPeerVerdictDeferred(), 0) << "waits for the verdict by default";
  tarnSetDeferPeerVerdict(7);
  EXPECT_EQ(tarnPeerVerdictDeferred(), 1);
  EXPECT_TRUE(detail::peerVerdictDeferred());
  std::thread([] { EXPECT_EQ(tarnPeerVerdictDeferred(), 1); }).join();
  tarnSetDeferPeerVerdict(0);
  EXPECT_EQ(tarnPeerVerdictDeferred(), 0);

  char reason[8] = "unset";
  EXPECT_EQ(tarnAlertInPlaceOfReply(nullptr, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "unset") << "nothing written without an alert";

  // An alert noted by the framing comes back cut to the caller's buffer.
  std::thread([] {
    detail::noteReplyAlert("tlsv1 alert unknown ca");
    char cut[8];
    EXPECT_EQ(tarnAlertInPlaceOfReply(nullptr, cut, sizeof cut), 1);
    EXPECT_STREQ(cut, "tlsv1 a");
    EXPECT_EQ(tarnAlertInPlaceOfReply(nullptr, nullptr, 0), 1);
  }).join();
}

}  // namespace
}  // namespace tarn::test
