/*
 * Drives the BIO that newSocketBio returns over one end of a local socket pair, while the test
 * reads, writes or closes the other end with plain system calls. Each test makes its own
 * SocketPair and holds its BIOs in BioPtr. The checks cover return values, errno, the retry and
 * end-of-stream flags, and whether a descriptor outlives its BIO. Ownership sets the order: a
 * descriptor that a BIO has closed must be struck out of the pair before the pair is destroyed.
 */
#include "tls_socket_bio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "handles.h"

namespace {

using tarn::detail::BioPtr;

// Both ends of a connected stream socket pair, closed by the test unless
// given away.
struct SocketPair {
  std::array<int, 2> fd{-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd.data()), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  // Resets the slot to -1 because the kernel may give the same number to a later open, which the
  // destructor would then close.
  void closePeer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

// F_GETFD changes nothing and fails on a closed descriptor, so it serves as a probe.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(SocketBio, CarriesBytesBothWays) {
  SocketPair pair;
  BioPtr bio(tarn::detail::newSocketBio(pair.fd[0], BIO_NOCLOSE));
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_write(bio.get(), "ping", 4), 4);
  EXPECT_EQ(BIO_puts(bio.get(), "!"), 1);
  std::array<char, 8> got{};
  // Both writes already sit in the stream, so one read returns 4 + 1 = 5 bytes; the zeroed rest of
  // the array ends the string.
  EXPECT_EQ(read(pair.fd[1], got.data(), got.size()), 5);
  EXPECT_STREQ(got.data(), "ping!");
  ASSERT_EQ(write(pair.fd[1], "pong", 4), 4);
  got.fill('\0');
  EXPECT_EQ(BIO_read(bio.get(), got.data(), static_cast<int>(got.size())), 4);
  EXPECT_STREQ(got.data(), "pong");
  EXPECT_EQ(BIO_eof(bio.get()), 0);
}

TEST(SocketBio, WriteToAPeerThatHasGoneFailsWithoutSignal) {
  SocketPair pair;
  BioPtr bio(tarn::detail::newSocketBio(pair.fd[0], BIO_NOCLOSE));
  ASSERT_NE(bio, nullptr);
  pair.closePeer();
  // Without the library's care this raises SIGPIPE and the test dies.
  EXPECT_EQ(BIO_write(bio.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(BIO_should_retry(bio.get()));
}

TEST(SocketBio, ReadTimeOutIsRetryableAndEndOfStreamIsEof) {
  SocketPair pair;
  BioPtr bio(tarn::detail::newSocketBio(pair.fd[0], BIO_NOCLOSE));
  ASSERT_NE(bio, nullptr);
  // The receive limit is 50 ms, so the read below returns although the peer is open and silent.
  const timeval shortWait{0, 50 * 1000};
  ASSERT_EQ(setsockopt(pair.fd[0], SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
  std::array<char, 8> got{};
  EXPECT_EQ(BIO_read(bio.get(), got.data(), static_cast<int>(got.size())), -1);
  EXPECT_TRUE(BIO_should_retry(bio.get())) << "a time-out leaves the connection usable";
  EXPECT_TRUE(BIO_should_read(bio.get()));
  EXPECT_EQ(BIO_eof(bio.get()), 0);

  pair.closePeer();
  EXPECT_EQ(BIO_read(bio.get(), got.data(), static_cast<int>(got.size())), 0);
  EXPECT_FALSE(BIO_should_retry(bio.get()));
  EXPECT_EQ(BIO_eof(bio.get()), 1) << "TLS tells an unexpected end of stream by this";
}

TEST(SocketBio, ClosesTheDescriptorOnlyWhenTold) {
  SocketPair pair;
  {
    BioPtr bio(tarn::detail::newSocketBio(pair.fd[0], BIO_NOCLOSE));
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_get_fd(bio.get(), nullptr), pair.fd[0]);
    int fd = -1;
    BIO_get_fd(bio.get(), &fd);
    EXPECT_EQ(fd, pair.fd[0]);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_NOCLOSE);
  }
  EXPECT_TRUE(isOpen(pair.fd[0])) << "BIO_NOCLOSE: the owner closes it";

  {
    BioPtr bio(tarn::detail::newSocketBio(pair.fd[0], BIO_NOCLOSE));
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_set_close(bio.get(), BIO_CLOSE), 1);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_CLOSE);
  }
  EXPECT_FALSE(isOpen(pair.fd[0])) << "BIO_CLOSE: released with the BIO";
  // The BIO has closed this descriptor, so the destructor must skip it.
  pair.fd[0] = -1;

  // A duplicate refers to the same socket, so closing it leaves fd[1] open.
  const int spare = dup(pair.fd[1]);
  ASSERT_GE(spare, 0);
  {
    BioPtr bio(tarn::detail::newSocketBio(spare, BIO_CLOSE));
    ASSERT_NE(bio, nullptr);
    // Given another descriptor, it lets go of the first as it would on
    // release.
    BIO_set_fd(bio.get(), pair.fd[1], BIO_NOCLOSE);
    EXPECT_FALSE(isOpen(spare));
    EXPECT_EQ(BIO_get_fd(bio.get(), nullptr), pair.fd[1]);
  }
  EXPECT_TRUE(isOpen(pair.fd[1]));
}

}  // namespace
