// The C functions of the public extension headers that live in the lowest
// layer: the thread's deadline and the temporary-file registry, as programs
// call them, against the internals they wrap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarn/tarn_message_ext.h>
#include <tarn/tarn_session_ext.h>
#include <tarn/tarn_temp_files.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "deadline.h"
#include "support/temp_dir.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// The escaped text is cut to the caller's buffer as snprintf cuts, and the
// result always gives the whole length, so a caller can size a second call.
TEST(EscapeControlsCApi, CutsToTheBufferAndGivesTheWholeLength) {
  const char bytes[] = "a\x1b]0;t\x07\xc2\x9b\xff";  // ESC, BEL, C1 CSI, a stray byte
  const std::string whole = "a\\x1b]0;t\\x07\\xc2\\x9b\\xff";
  char out[64];
  EXPECT_EQ(tarnEscapeControls(bytes, sizeof bytes - 1, out, sizeof out), whole.size());
  EXPECT_EQ(std::string(out), whole);
  char small[6];
  EXPECT_EQ(tarnEscapeControls(bytes, sizeof bytes - 1, small, sizeof small), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
  EXPECT_EQ(tarnEscapeControls(bytes, sizeof bytes - 1, nullptr, 0), whole.size());
  EXPECT_EQ(tarnEscapeControls("tab\tok", 6, out, sizeof out), 6u) << "a tab is printed as it is";
}

TEST(ThreadDeadlineCApi, SetLeftClearAndPassed) {
  EXPECT_EQ(tarnThreadDeadlineLeft(), -1) << "no deadline by default";
  tarnSetThreadDeadline(3'600'000);
  const int64_t left = tarnThreadDeadlineLeft();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 3'600'000);
  EXPECT_EQ(tarnThreadDeadlinePassed(), 0);
  std::thread([] { EXPECT_EQ(tarnThreadDeadlineLeft(), -1) << "per thread"; }).join();

  // A deadline already gone cuts the next wait short, and says so.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  tarnSetThreadDeadline(-5);
  EXPECT_EQ(tarnThreadDeadlineLeft(), 0);
  EXPECT_FALSE(detail::waitWithinDeadline(pair[0], POLLIN));
  EXPECT_EQ(tarnThreadDeadlinePassed(), 1);

  tarnSetThreadDeadline(3'600'000);
  EXPECT_EQ(tarnThreadDeadlinePassed(), 0) << "a new deadline forgets the old one's end";
  tarnClearThreadDeadline();
  EXPECT_EQ(tarnThreadDeadlineLeft(), -1);
  EXPECT_TRUE(detail::waitWithinDeadline(pair[0], POLLIN)) << "no deadline: no wait of its own";
  close(pair[0]);
  close(pair[1]);
}

TEST(TemporaryFilesCApi, CreateForgetRemoveAndNullNames) {
  ScopedTempDir dir;
  const std::string made = dir.file("made");
  const std::string kept = dir.file("kept");
  const std::string registered = dir.file("registered");
  writeFile(registered, "x");
  int fd = tarnCreateTemporaryFile(made.c_str(), O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(tarnCreateTemporaryFile(made.c_str(), O_WRONLY | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_GE(fd = tarnCreateTemporaryFile(kept.c_str(), O_WRONLY | O_CLOEXEC, 0600), 0);
  close(fd);
  tarnForgetTemporaryFile(kept.c_str());
  EXPECT_EQ(tarnRegisterTemporaryFile(registered.c_str()), 1);

  EXPECT_EQ(tarnRegisterTemporaryFile(nullptr), 0);
  EXPECT_EQ(tarnCreateTemporaryFile(nullptr, O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EINVAL);
  tarnForgetTemporaryFile(nullptr);

  tarnRemoveTemporaryFiles();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(registered));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace tarn::test
