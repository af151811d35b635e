// topofetch's own identity as an operator meets it over the years: the check
// before anything connects, renewal, stations without the CA key, the lock
// that one directory's runs share, and what signals leave behind. topofetch
// runs as a real process against the test agent over TLS on loopback, with
// certificates made at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_harness.h"
#include "support/loopback_port.h"
#include "support/ossl.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Exit status expected of runs that stop by themselves before fetching anything. Runs ended by a
// signal have no exit status and are judged by their wait status instead.
constexpr int kExitFailure = 255;
constexpr char kCertFile[] = "topofetch.pem";
constexpr char kCsrFile[] = "topofetch.csr";
// The advice that ends the identity messages. The tests compare stderr as a whole, so this text
// has to match topofetch's wording to the letter.
constexpr char kRenew[] = "run with --new-identity to issue a new one";

// Directory iteration has no defined order, so the names are sorted to let tests compare against a
// literal list. Expected lists must be in byte order: "topofetch.csr" before "topofetch.csr.old"
// before "topofetch.pem".
std::vector<std::string> filesIn(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The PEM blocks of one type in text, each with its marker lines.
std::string pemBlocksOf(const std::string &text, const std::string &type) {
  // The type has to follow "BEGIN " directly and be complete, so "PRIVATE KEY" does not pick up a
  // block marked "EC PRIVATE KEY".
  const std::string begin = "-----BEGIN " + type + "-----\n";
  const std::string end = "-----END " + type + "-----\n";
  std::string blocks;
  // Text outside the markers is dropped, and a block without its end marker ends the scan. With no
  // block of the type the result is empty, which tests use to show that a file holds no
  // certificate.
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
    const size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    blocks += text.substr(at, stop + end.size() - at);
  }
  return blocks;
}

// Null when the file cannot be opened or holds no certificate. The PEM reader skips blocks of
// other types, so a key placed before the certificate does no harm.
X509Ptr firstCertificate(const std::string &path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A certificate time as topofetch prints it.
std::string utcText(const ASN1_TIME *when) {
  struct tm broken {};
  // The broken-down time is already in UTC and strftime converts nothing, so the literal "UTC" in
  // the format is right whatever the host's time zone.
  if (ASN1_TIME_to_tm(when, &broken) != 1) return "?";
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &broken);
  return text;
}

// A certificate's serial number taken apart for checking. The defaults stand for a serial that
// could not be read, and 0 bits then fails the test's lower bound of 64.
struct Serial {
  std::string hex;
  int bits = 0;
  bool negative = false;
};

Serial serialOf(const std::string &path) {
  Serial serial;
  X509Ptr cert = firstCertificate(path);
  if (!cert) return serial;
  // The serial belongs to the certificate, so only the converted number is owned here. The
  // conversion keeps the sign, while the bit count below covers the magnitude without leading
  // zeros: 0x0F counts as 4 bits.
  BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!number) return serial;
  serial.negative = BN_is_negative(number.get()) != 0;
  serial.bits = BN_num_bits(number.get());
  char *hex = BN_bn2hex(number.get());
  serial.hex = hex != nullptr ? hex : "";
  // BN_bn2hex allocates its result, which must go back through OpenSSL's own free. That call
  // accepts null, so the failed case needs no branch.
  OPENSSL_free(hex);
  return serial;
}

// Holds topofetch.pem.lock in dir as another run would, until destroyed.
struct HeldLock {
  // Stays -1 when the lock could not be taken; tests assert on it before relying on the lock.
  int fd = -1;
  explicit HeldLock(const fs::path &dir) {
    // Close-on-exec matters here: a topofetch started by the test would otherwise inherit the
    // descriptor, and the lock would outlive the close in the destructor.
    fd = open((dir / "topofetch.pem.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock locks belong to the open file, so this one conflicts with a lock that topofetch takes
    // through its own open. The non-blocking form makes a failure show in fd instead of hanging
    // the test.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~HeldLock() {
    // Closing the only descriptor releases the lock. The lock file itself stays in the directory.
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time.
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
};

class TopofetchIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA with its key lives apart, as an operator's would; topofetch's
    // directory gets a copy of the CA file.
    ASSERT_EQ(makeTestCa(caDir_.path()), "");
    fs::copy_file(caDir_.path() / kTestCaFileName, dir_.path() / kTestCaFileName);
  }

  // Starts an agent that accepts the test CA and serves 5 nodes and 6 edges, the numbers
  // fetchedLines() expects. Extra arguments follow the defaults; tests that fetch twice add
  // "--connections 2".
  std::unique_ptr<TestAgent> startAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--ca",           (caDir_.path() / kTestCaFileName).string(),
                                  "--idle-timeout", "60",
                                  "--nodes",        "5",
                                  "--edges",        "6"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto agent = std::make_unique<TestAgent>(args, agentDir_.path().string());
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and the agent is returned all the same.
    EXPECT_TRUE(agent->started()) << agent->error();
    return agent;
  }

  // Runs topofetch to its end inside dir_, so the relative names it reads and writes land there.
  // The 60 s limit lies above the largest -t used in these tests (30), which lets topofetch's own
  // time-out act first.
  ProcessResult topofetch(std::vector<std::string> args) {
    args.insert(args.begin(), TARN_TOPOFETCH_BIN);
    ProcessOptions options;
    options.workDir = dir_.path().string();
    options.timeout = std::chrono::seconds(60);
    return runProcess(args, options);
  }

  // Options come before the three positional arguments. The output name is relative, so graph.out
  // appears in dir_ and in the listings that tests compare.
  ProcessResult fetchFrom(const TestAgent &agent, std::vector<std::string> options = {}) {
    options.push_back("127.0.0.1:" + std::to_string(agent.port()));
    options.push_back("ops");
    options.push_back("graph.out");
    return topofetch(options);
  }

  // The whole stderr of a fetch with nothing to remark on. Because tests compare it for equality,
  // it also proves that no warning or lock message was printed. The counts must follow those given
  // to the agent.
  static std::string fetchedLines(const TestAgent &agent) {
    return "topofetch: connected to 127.0.0.1," + std::to_string(agent.port()) +
           "\ntopofetch: nodes 5\ntopofetch: edges 6\n";
  }

  // Only the CA's certificate in topofetch's directory: a station that
  // sends its requests to the CA.
  void keepTheCaKeyAway() {
    // The source is the CA file in caDir_, which keeps its key, so tests can still issue and sign
    // on the CA's behalf afterwards.
    writeFile(dir_.file(kTestCaFileName),
              pemBlocksOf(readFile((caDir_.path() / kTestCaFileName).string()), "CERTIFICATE"));
  }

  std::string certFile() const { return dir_.file(kCertFile); }

  // The CA with its key, used for issuing certificates and as the agent's --ca file.
  ScopedTempDir caDir_;
  ScopedTempDir dir_;  // topofetch's working directory
  // Kept apart from dir_ so that the agent's files never show up in the listings of topofetch's
  // directory.
  ScopedTempDir agentDir_;
};

// ---------------------------------------------------------------------------
// The check at start

struct UnusableIdentity {
  // Becomes the suffix of the test's name, so it must be unique and made of characters googletest
  // allows there.
  const char *name;
  // Writes topofetch.pem in dir, with caDir holding the test CA; returns the
  // line topofetch must print after "topofetch: ".
  std::string (*make)(const fs::path &dir, const fs::path &caDir);
};

// The second CA gets a directory local to this function, and only the identity issued from it
// lands in dir. The orrery.pem already in dir is still the first CA's, which is what makes the two
// disagree.
std::string issuedByAnotherCa(const fs::path &dir, const fs::path &) {
  ScopedTempDir other;
  EXPECT_EQ(makeTestCa(other.path(), {.identity = TestCaIdentity::other}), "");
  EXPECT_EQ(issueCertificate(other.path(), dir / kCertFile, "station.example.net"), "");
  return std::string(kCertFile) + " was issued by another CA than orrery.pem's; " + kRenew;
}

std::string expired(const fs::path &dir, const fs::path &caDir) {
  EXPECT_EQ(issueCertificate(caDir, dir / kCertFile, "station.example.net", {.expired = true}), "");
  // The date is read back from the certificate just issued, so the expected line agrees with it to
  // the second.
  X509Ptr cert = firstCertificate((dir / kCertFile).string());
  return std::string(kCertFile) + " expired on " + utcText(X509_get0_notAfter(cert.get())) + "; " +
         kRenew;
}

// The counterpart of expired() at the other end of the validity period. The expected advice
// differs, since a host clock that runs behind gives the same symptom.
std::string notYetValid(const fs::path &dir, const fs::path &caDir) {
  EXPECT_EQ(issueCertificate(caDir, dir / kCertFile, "station.example.net", {.notYetValid = true}),
            "");
  X509Ptr cert = firstCertificate((dir / kCertFile).string());
  return std::string(kCertFile) + " is not valid before " +
         utcText(X509_get0_notBefore(cert.get())) + "; check this host's clock, or " + kRenew;
}

std::string keyOfAnotherCertificate(const fs::path &dir, const fs::path &caDir) {
  EXPECT_EQ(issueCertificate(caDir, dir / "peer.pem", "station.example.net"), "");
  // The CA's key is as good as any other that is not the certificate's.
  const std::string caKey =
      pemBlocksOf(readFile((caDir / kTestCaFileName).string()), "PRIVATE KEY");
  // Both blocks are well-formed and only their pairing is wrong, so the run has to compare key and
  // certificate to notice.
  writeFile((dir / kCertFile).string(),
            caKey + pemBlocksOf(readFile((dir / "peer.pem").string()), "CERTIFICATE"));
  // The test lists the directory afterwards and expects just the CA file and topofetch.pem.
  fs::remove(dir / "peer.pem");
  return std::string(kCertFile) + "'s key does not match its certificate; " + kRenew;
}

// An empty file counts as a broken identity, not a missing one: the run must stop and leave it
// empty, although the CA key is there to issue from.
std::string emptyFile(const fs::path &dir, const fs::path &) {
  writeFile((dir / kCertFile).string(), "");
  return std::string(kCertFile) + " is empty; " + kRenew;
}

std::string keyWithoutCertificate(const fs::path &dir, const fs::path &caDir) {
  EXPECT_EQ(issueCertificate(caDir, dir / kCertFile, "station.example.net"), "");
  // The file is read before writeFile replaces it, so it can be cut down in place. With the CA's
  // key in orrery.pem the expected message is "holds no certificate"; a station without that key
  // gets "holds no certificate yet" and other advice.
  writeFile((dir / kCertFile).string(),
            pemBlocksOf(readFile((dir / kCertFile).string()), "PRIVATE KEY"));
  return std::string(kCertFile) + " holds no certificate; " + kRenew;
}

// With neither block present, the missing private key is what gets reported, not the missing
// certificate.
std::string notPem(const fs::path &dir, const fs::path &) {
  writeFile((dir / kCertFile).string(), "not a PEM file\n");
  return std::string(kCertFile) + " holds no private key; " + kRenew;
}

class TopofetchUnusableIdentityTest : public TopofetchIdentityTest,
                                      public ::testing::WithParamInterface<UnusableIdentity> {};

// One line says what is wrong and what to do; the file stays as it was and
// nothing connects.
TEST_P(TopofetchUnusableIdentityTest, IsNamedAndNothingConnects) {
  // The case must write its file first: the contents read next are the reference for the check
  // that the run changed nothing.
  const std::string line = GetParam().make(dir_.path(), caDir_.path());
  const std::string before = readFile(certFile());
  // A port that really listens, so that a connection made in spite of the bad identity would be
  // waiting there to be seen.
  const LoopbackPort listener(true);
  ASSERT_FALSE(listener.port.empty());
  const ProcessResult r = topofetch({"-t", "5", "127.0.0.1:" + listener.port, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err, "topofetch: " + line + "\n");
  EXPECT_FALSE(listener.connectionWaiting()) << "the run connected";
  EXPECT_EQ(readFile(certFile()), before);
  // The exact listing also rules out a request, a lock file, a pending file or an .old copy left
  // by the run.
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"orrery.pem", kCertFile}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TopofetchUnusableIdentityTest,
                         ::testing::Values(UnusableIdentity{"StaleCa", issuedByAnotherCa},
                                           UnusableIdentity{"Expired", expired},
                                           UnusableIdentity{"NotYetValid", notYetValid},
                                           UnusableIdentity{"KeyMismatch", keyOfAnotherCertificate},
                                           UnusableIdentity{"EmptyFile", emptyFile},
                                           UnusableIdentity{"KeyOnly", keyWithoutCertificate},
                                           UnusableIdentity{"NotPem", notPem}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TopofetchIdentityTest, IdentityNearItsEndIsWarnedOfAndStillUsed) {
  // Ten days fall within the warning period. The default lifetime has to fall outside it, since
  // other tests issue with it and expect no warning.
  ASSERT_EQ(issueCertificate(caDir_.path(), certFile(), "station.example.net", {.daysLeft = 10}),
            "");
  X509Ptr cert = firstCertificate(certFile());
  auto agent = startAgent();
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "topofetch: warning: topofetch.pem expires on " +
                       utcText(X509_get0_notAfter(cert.get())) + "; " + kRenew + "\n" +
                       fetchedLines(*agent));
}

TEST_F(TopofetchIdentityTest, CaKeyReadableByOthersIsWarnedOf) {
  auto agent = startAgent({"--connections", "2"});
  // Adds two bits to the mode the file has. The message names 0644, which is 0600 plus 0040 for
  // the group and 0004 for others.
  fs::permissions(dir_.path() / kTestCaFileName, fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  const ProcessResult exposed = fetchFrom(*agent);
  EXPECT_EQ(exposed.exitStatus, 0);
  EXPECT_EQ(exposed.err,
            "topofetch: warning: orrery.pem holds the CA's private key and is readable by group "
            "or others (mode 0644); make it 0600\n" +
                fetchedLines(*agent));

  // Without an option the mode is replaced, not added to, so this puts back exactly 0600. The
  // second run uses the identity that the first one issued and must print no warning.
  fs::permissions(dir_.path() / kTestCaFileName, fs::perms::owner_read | fs::perms::owner_write);
  const ProcessResult kept = fetchFrom(*agent);
  EXPECT_EQ(kept.exitStatus, 0);
  EXPECT_EQ(kept.err, fetchedLines(*agent));
}

TEST_F(TopofetchIdentityTest, CaCertificateAloneReadableByAllIsFine) {
  keepTheCaKeyAway();
  fs::permissions(dir_.path() / kTestCaFileName, fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
  // Without the CA's key the station cannot issue for itself, so its identity is made for it here.
  // The mode is the same 0644 that draws a warning when the file does hold the key.
  ASSERT_EQ(issueCertificate(caDir_.path(), certFile(), "station.example.net"), "");
  auto agent = startAgent();
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, fetchedLines(*agent));
}

// ---------------------------------------------------------------------------
// Issuance: serials, renewal, stations without the CA key

TEST_F(TopofetchIdentityTest, TwoIssuancesOfOneCaHaveDistinctLargePositiveSerials) {
  const LoopbackPort refused(false);  // the runs need not get further than their identity
  const std::string agent = "127.0.0.1:" + refused.port;
  // Failure is the expected end, as nothing listens on the port. What counts is the topofetch.pem
  // written before the connection was tried.
  ASSERT_EQ(topofetch({agent, "ops", "graph.out"}).exitStatus, kExitFailure);
  // Has to be read before the next run, which moves this certificate to topofetch.pem.old.
  const Serial first = serialOf(certFile());
  ASSERT_EQ(topofetch({"--new-identity", agent, "ops", "graph.out"}).exitStatus, kExitFailure);
  const Serial second = serialOf(certFile());
  // Shows that the renewal set the first certificate aside and did not issue a third one in
  // between.
  EXPECT_EQ(serialOf(certFile() + ".old").hex, first.hex);
  for (const Serial &serial : {first, second}) {
    SCOPED_TRACE(serial.hex);
    EXPECT_FALSE(serial.negative);
    // Random serials of well over 64 bits: fewer than 64 significant ones
    // is a one in 2^63 chance.
    EXPECT_GE(serial.bits, 64);
  }
  EXPECT_NE(first.hex, second.hex);
}

TEST_F(TopofetchIdentityTest, NewIdentityKeepsTheOldOneAndIssuesAnew) {
  auto agent = startAgent({"--connections", "2"});
  ASSERT_EQ(fetchFrom(*agent).exitStatus, 0);
  // Both files are read before the renewal replaces them, to be compared byte for byte with the
  // .old copies.
  const std::string oldPem = readFile(certFile());
  const std::string oldCsr = readFile(dir_.file(kCsrFile));

  const ProcessResult r = fetchFrom(*agent, {"--new-identity"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "topofetch: issued a new topofetch.pem; the old one is topofetch.pem.old\n" +
                       fetchedLines(*agent));
  EXPECT_EQ(readFile(certFile() + ".old"), oldPem);
  EXPECT_EQ(readFile(dir_.file(kCsrFile) + ".old"), oldCsr);
  EXPECT_NE(readFile(certFile()), oldPem);
  // The mask leaves the nine permission bits. The file holds a private key, so a renewed one must
  // again be 0600.
  EXPECT_EQ(fs::status(certFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Two issuances have run by now, yet no lock file and no pending file may remain.
  EXPECT_EQ(filesIn(dir_.path()),
            (std::vector<std::string>{"graph.out", "orrery.pem", kCsrFile, "topofetch.csr.old",
                                      kCertFile, "topofetch.pem.old"}));
}

// The CA rotated: the stale identity is named, and a renewal against the new
// CA file makes the station work again.
TEST_F(TopofetchIdentityTest, CaRotationIsMendedByANewIdentity) {
  ASSERT_EQ(issueCertificate(caDir_.path(), certFile(), "station.example.net"), "");
  ScopedTempDir rotated;
  ASSERT_EQ(makeTestCa(rotated.path(), {.identity = TestCaIdentity::other}), "");
  // The new CA file comes with its key, so the station can renew by itself. Its topofetch.pem is
  // untouched and still carries the first CA's signature.
  fs::copy_file(rotated.path() / kTestCaFileName, dir_.path() / kTestCaFileName,
                fs::copy_options::overwrite_existing);
  // startAgent() would hand over the first CA's file, so this agent is built by hand. Its counts
  // repeat 5 and 6 for the sake of fetchedLines(). The stale run must stop before connecting, so
  // only the renewed one reaches it.
  TestAgent agent({"--ca", (rotated.path() / kTestCaFileName).string(), "--idle-timeout", "60",
                   "--nodes", "5", "--edges", "6"},
                  agentDir_.path().string());
  ASSERT_TRUE(agent.started()) << agent.error();

  const ProcessResult stale = fetchFrom(agent);
  EXPECT_EQ(stale.exitStatus, kExitFailure);
  EXPECT_EQ(stale.err, std::string("topofetch: topofetch.pem was issued by another CA than "
                                   "orrery.pem's; ") +
                           kRenew + "\n");
  const ProcessResult renewed = fetchFrom(agent, {"--new-identity"});
  EXPECT_EQ(renewed.exitStatus, 0);
  EXPECT_EQ(renewed.err,
            "topofetch: issued a new topofetch.pem; the old one is topofetch.pem.old\n" +
                fetchedLines(agent));
}

TEST_F(TopofetchIdentityTest, StationWithoutTheCaKeyAsksForItsRequestToBeSigned) {
  keepTheCaKeyAway();
  const std::string haveItSigned =
      "have topofetch.csr signed by your CA and append the certificate to topofetch.pem\n";
  const LoopbackPort listener(true);
  // The first run finds no identity and no CA key, so it can only write a key and a request and
  // stop. The second must recognise that state and wait for the certificate; the third finds it
  // appended and fetches.
  const ProcessResult first =
      topofetch({"-t", "5", "127.0.0.1:" + listener.port, "ops", "graph.out"});
  EXPECT_EQ(first.exitStatus, kExitFailure);
  EXPECT_EQ(first.err,
            "topofetch: orrery.pem holds no CA key: wrote the key to topofetch.pem and the "
            "request to topofetch.csr; " +
                haveItSigned);
  EXPECT_FALSE(listener.connectionWaiting());
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"orrery.pem", kCsrFile, kCertFile}));
  EXPECT_EQ(fs::status(certFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(pemBlocksOf(readFile(certFile()), "CERTIFICATE"), "");
  // With no certificate in it yet, the whole file is the key. It is the reference for the next run
  // and the first half of the finished identity.
  const std::string key = readFile(certFile());

  const ProcessResult unsigned_ =
      topofetch({"-t", "5", "127.0.0.1:" + listener.port, "ops", "graph.out"});
  EXPECT_EQ(unsigned_.exitStatus, kExitFailure);
  EXPECT_EQ(unsigned_.err, "topofetch: topofetch.pem holds no certificate yet: " + haveItSigned);
  EXPECT_EQ(readFile(certFile()), key) << "the waiting key is never replaced";

  std::string error;
  // Plays the CA's part: the request is signed with the key in caDir_, which the station never
  // sees.
  const std::string cert = signRequest(caDir_.path(), dir_.path() / kCsrFile, &error);
  ASSERT_FALSE(cert.empty()) << error;
  // Key first and certificate after it, just as the message tells the operator to append it.
  writeFile(certFile(), key + cert);
  auto agent = startAgent();
  const ProcessResult signed_ = fetchFrom(*agent);
  EXPECT_EQ(signed_.exitStatus, 0);
  EXPECT_EQ(signed_.err, fetchedLines(*agent));
}

// The pending files are written through the descriptors that made them: a
// umask that leaves the owner no write bit cannot stop the issuance, as it
// would stop a writer that opened them again by name. Root may write
// anyway, so root runs it as nobody.
TEST_F(TopofetchIdentityTest, IssuanceUnderAUmaskWithoutTheOwnersWriteBit) {
  const bool root = geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
  // Stays empty for an ordinary user, so the same code builds the command line with or without the
  // change of user.
  std::vector<std::string> asUser;
  if (root) {
    asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The other user has to create files in the directory and read the CA file, which holds a key
    // and is closed to others.
    ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(dir_.file(kTestCaFileName).c_str(), 65534, 65534), 0);
    // A build tree may lie below a directory that the other user cannot enter. A harmless
    // --version run finds that out, and the test is then skipped instead of failing for the wrong
    // reason.
    std::vector<std::string> probe = asUser;
    probe.insert(probe.end(), {TARN_TOPOFETCH_BIN, "--version"});
    if (runProcess(probe, {.workDir = dir_.path().string(), .extraEnv = {}}).exitStatus != 0) {
      GTEST_SKIP() << "nobody cannot run " << TARN_TOPOFETCH_BIN << " from this build tree";
    }
  }
  const LoopbackPort refused(false);
  std::vector<std::string> argv = asUser;
  // With umask 277 a file asked for as 0600 is created as 0400 (0600 without the bits of 0277). sh
  // takes the argument after the script as $0 and the rest as $@, and exec makes the exit status
  // topofetch's own.
  argv.insert(argv.end(), {"/bin/sh", "-c", "umask 277 && exec \"$0\" \"$@\"", TARN_TOPOFETCH_BIN,
                           "127.0.0.1:" + refused.port, "ops", "graph.out"});
  const ProcessResult r = runProcess(
      argv, {.workDir = dir_.path().string(), .extraEnv = {}, .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  // Getting as far as the refused connection shows that the issuance went through.
  EXPECT_EQ(r.err, "topofetch: cannot connect to 127.0.0.1 port " + refused.port +
                       ": Connection refused\nFailed to connect to 127.0.0.1\n");
  EXPECT_NE(pemBlocksOf(readFile(certFile()), "CERTIFICATE"), "");
  // Creation under this umask cannot give the owner a write bit, so 0600 here means that the mode
  // was set afterwards.
  EXPECT_EQ(fs::status(certFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Pending files of a run killed long ago go; a run under way now keeps its own.
TEST_F(TopofetchIdentityTest, StalePendingFilesAreRemovedUnderTheLock) {
  const std::vector<std::string> stale = {"topofetch.pem.tmp.0123456789ab",
                                          "topofetch.csr.tmp.0123456789ab"};
  for (const auto &name : stale) {
    writeFile(dir_.file(name), "left by a killed run\n");
    // Age decides what is stale: these two are set back two minutes and must go, while the one
    // written below keeps its fresh time and must stay.
    fs::last_write_time(dir_.file(name),
                        fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  writeFile(dir_.file("topofetch.pem.tmp.fedcba987654"), "a run under way\n");
  auto agent = startAgent();
  // There is no topofetch.pem yet, so this run issues one, and that is when it takes the lock and
  // clears up.
  EXPECT_EQ(fetchFrom(*agent).exitStatus, 0);
  EXPECT_EQ(filesIn(dir_.path()),
            (std::vector<std::string>{"graph.out", "orrery.pem", kCsrFile, kCertFile,
                                      "topofetch.pem.tmp.fedcba987654"}));
}

// ---------------------------------------------------------------------------
// The lock

TEST_F(TopofetchIdentityTest, WaitForAHeldLockIsAnnouncedAndBoundedByTheTimeOut) {
  // With no identity in the directory the run has to issue one and so needs this lock, which is
  // held until the test ends.
  HeldLock held(dir_.path());
  ASSERT_GE(held.fd, 0);
  const LoopbackPort listener(true);
  const ProcessResult r = topofetch({"-t", "1", "127.0.0.1:" + listener.port, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err,
            "topofetch: waiting for topofetch.pem.lock, held by another run\n"
            "topofetch: topofetch.pem.lock is still held by another run after 1 s; try again "
            "later (a lock file that no run holds does not stop anyone)\n");
  EXPECT_FALSE(listener.connectionWaiting());
  // The lock file remains because its holder is still there. The absence of a key or request shows
  // that nothing was written without the lock.
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"orrery.pem", "topofetch.pem.lock"}));
}

TEST_F(TopofetchIdentityTest, LockReleasedDuringTheWaitLetsTheRunGoOn) {
  auto agent = startAgent();
  // Held through a pointer so that the thread can release it while topofetch is still running.
  auto held = std::make_unique<HeldLock>(dir_.path());
  ASSERT_GE(held->fd, 0);
  // 300 ms gives topofetch time to start and find the lock taken, and is far below its 30 s limit.
  // The thread starts after the last ASSERT before the join, as returning early with a joinable
  // thread would end the process.
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  const ProcessResult r = fetchFrom(*agent, {"-t", "30"});
  release.join();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "topofetch: waiting for topofetch.pem.lock, held by another run\n" +
                       fetchedLines(*agent));
}

TEST_F(TopofetchIdentityTest, RunWhoseIdentityLoadsTakesNoLock) {
  ASSERT_EQ(issueCertificate(caDir_.path(), certFile(), "station.example.net"), "");
  // Held during the whole run. Had topofetch tried to take it, the waiting line would appear in
  // its stderr.
  HeldLock held(dir_.path());
  ASSERT_GE(held.fd, 0);
  auto agent = startAgent();
  const ProcessResult r = fetchFrom(*agent, {"-t", "5"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, fetchedLines(*agent));
}

// ---------------------------------------------------------------------------
// Signals

// topofetch started in the background with its output in files, its signal
// dispositions at their defaults whatever ours are.
class Background {
 public:
  Background(const fs::path &dir, const std::vector<std::string> &args) : dir_(dir) {
    pid_ = fork();
    // The parent leaves here, with -1 when the fork failed. The child goes on to exec or _exit and
    // never returns from the constructor.
    if (pid_ != 0) return;
    // Ignored signals stay ignored across exec. A test run started under nohup would otherwise
    // pass on an ignored SIGHUP, and the signal tests would measure that instead of topofetch.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // Opened after the chdir, so topofetch.err lands in the watched directory. Its name matches
    // none of the patterns the signal tests wait for.
    const int err = open("topofetch.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    std::vector<char *> argv{const_cast<char *>(TARN_TOPOFETCH_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~Background() {
    // Covers runs that were never waited for or outlived their time-out; SIGKILL also ends a
    // stopped process. The test for a positive pid matters, as kill with -1 would address every
    // process we may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  pid_t pid() const { return pid_; }

  // The wait status, or -1 when the run did not end within the time-out.
  int wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped and its pid may be used again, so the destructor must not signal
        // it.
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Watches a directory for new names.
class Creations {
 public:
  // Create this before starting the process to be watched, or its first files may go unnoticed.
  // Only creations are reported; a file renamed into place is not.
  explicit Creations(const fs::path &dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~Creations() {
    if (fd_ >= 0) close(fd_);
  }
  Creations(const Creations &) = delete;
  Creations &operator=(const Creations &) = delete;
  bool ok() const { return fd_ >= 0; }

  // Waits up to timeout for a name that `wanted` accepts.
  template <typename Wanted>
  bool waitFor(Wanted wanted, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Slices of 100 ms bring the loop back to its deadline. A poll that is interrupted or finds
      // nothing simply goes round again.
      if (poll(&p, 1, 100) != 1) continue;
      // inotify events are read in place, so the buffer needs their alignment.
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        if (event->len > 0 && wanted(std::string(event->name))) return true;
        // One read may return several events of different lengths, and len includes the zero
        // padding after the name. A 30-character name is padded to 32, so the step is 16 + 32 = 48
        // bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Names that must not survive an interrupted run: pending files, lock files and hidden temporary
// files. topofetch.err and the .old copies do not count.
bool isLeftover(const std::string &name) {
  return name.find(".tmp.") != std::string::npos || name.ends_with(".lock") ||
         name.starts_with(".");
}

std::vector<std::string> leftovers(const fs::path &dir) {
  std::vector<std::string> found;
  for (const auto &name : filesIn(dir)) {
    if (isLeftover(name)) found.push_back(name);
  }
  return found;
}

struct SignalCase {
  int signal;
  const char *name;
};

class TopofetchSignalTest : public TopofetchIdentityTest,
                            public ::testing::WithParamInterface<SignalCase> {
 protected:
  // Starts topofetch with args, stops it as soon as a file that `during`
  // accepts appears, and sends the signal. The run is tried again (a few
  // times) when it got past that file before it stopped. The wait status.
  template <typename During>
  int interrupt(const std::vector<std::string> &args, During during, const char *what) {
    constexpr int kTries = 5;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      // A fresh watch for each attempt, set up before the run starts, so that files of an earlier
      // attempt cannot set it off.
      Creations creations(dir_.path());
      EXPECT_TRUE(creations.ok());
      Background run(dir_.path(), args);
      EXPECT_GT(run.pid(), 0);
      if (!creations.waitFor(during, std::chrono::seconds(60))) {
        ADD_FAILURE() << "no " << what << " appeared";
        return -1;
      }
      kill(run.pid(), SIGSTOP);
      bool pending = false;
      // The file may have been renamed or removed between its creation and the stop, so the
      // directory is looked at again before the signal is sent.
      for (const auto &name : filesIn(dir_.path())) pending = pending || during(name);
      if (pending) {
        // The signal stays pending while the process is stopped and is delivered when SIGCONT
        // resumes it, so topofetch meets it with the file still in place.
        kill(run.pid(), GetParam().signal);
        kill(run.pid(), SIGCONT);
        return run.wait(std::chrono::seconds(60));
      }
      // Too late: the file was gone by the stop. Back to the start.
      kill(run.pid(), SIGCONT);
      // The run that got away is left to finish. Its leftovers go and prepareAttempt() puts the
      // directory back, so the next attempt starts from the same state.
      run.wait(std::chrono::seconds(60));
      for (const auto &name : leftovers(dir_.path())) fs::remove(dir_.path() / name);
      prepareAttempt();
    }
    ADD_FAILURE() << "never caught topofetch while " << what << " existed";
    return -1;
  }
  // Called by interrupt() before a retry only; a test that needs the same state for its first
  // attempt has to set it up itself.
  virtual void prepareAttempt() {}
};

class TopofetchIssuanceSignalTest : public TopofetchSignalTest {
 protected:
  void prepareAttempt() override {
    // A run that got past the pending file may have finished its identity. The next one would load
    // it and never create the file waited for.
    fs::remove(dir_.path() / kCertFile);
    fs::remove(dir_.path() / kCsrFile);
  }
};

TEST_P(TopofetchIssuanceSignalTest, DuringIssuanceRemovesPendingFilesAndTheLock) {
  // Nothing listens here, so a run that escapes the stop ends soon after its issuance and the
  // retry can begin.
  const LoopbackPort refused(false);
  const int status = interrupt(
      {"127.0.0.1:" + refused.port, "ops", "graph.out"},
      [](const std::string &name) { return name.starts_with("topofetch.pem.tmp."); },
      "pending key file");
  // The process must die of the signal itself after clearing up, so that its parent sees the true
  // cause; an ordinary exit with a failure status does not pass.
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal) << "ended by the same signal";
  EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
  // The pending key must not have been moved into place: the next run has to find no identity at
  // all instead of half of one.
  EXPECT_FALSE(fs::exists(dir_.path() / kCertFile));
}

INSTANTIATE_TEST_SUITE_P(Signals, TopofetchIssuanceSignalTest,
                         ::testing::Values(SignalCase{SIGINT, "Int"}, SignalCase{SIGTERM, "Term"},
                                           SignalCase{SIGHUP, "Hup"}),
                         [](const auto &info) { return std::string(info.param.name); });

class TopofetchGraphSignalTest : public TopofetchSignalTest {
 protected:
  // A run that escaped the stop has replaced graph.out, so the old graph is written again before
  // each new attempt.
  void prepareAttempt() override { writeFile(dir_.file("graph.out"), kOldGraph); }
  static constexpr char kOldGraph[] = "digraph { old }";
};

TEST_P(TopofetchGraphSignalTest, DuringTheGraphWriteRemovesTheTemporaryFile) {
  // With an identity ready, the run issues nothing, and the signal falls into the graph write.
  ASSERT_EQ(issueCertificate(caDir_.path(), certFile(), "station.example.net"), "");
  prepareAttempt();
  // Large enough that the write takes a while.
  const std::string graph(size_t{32} << 20, 'g');
  // 32 << 20 is 33,554,432 bytes, which keeps the temporary file around long enough to stop the
  // run beside it.
  writeFile(agentDir_.file("graph.in"), graph);
  // Five connections match the five tries in interrupt(), since each attempt may use one.
  auto agent = startAgent({"--graph", agentDir_.file("graph.in"), "--connections", "5"});
  const std::vector<std::string> args = {"127.0.0.1:" + std::to_string(agent->port()), "ops",
                                         "graph.out"};
  const int status = interrupt(
      args, [](const std::string &name) { return name.starts_with(".") && name != "."; },
      "temporary graph file");
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
  // The old graph survives whole: new data goes to the temporary file, and graph.out is left alone
  // until that is complete.
  EXPECT_EQ(readFile(dir_.file("graph.out")), kOldGraph);
}

INSTANTIATE_TEST_SUITE_P(Signals, TopofetchGraphSignalTest,
                         ::testing::Values(SignalCase{SIGINT, "Int"}, SignalCase{SIGTERM, "Term"},
                                           SignalCase{SIGHUP, "Hup"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::test
