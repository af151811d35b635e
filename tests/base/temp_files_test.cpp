// The registry of temporary files that signal handlers clear.
#include "temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// A file enters the registry by being created through it or by being registered once it exists;
// forgetting drops the name and leaves the file.
TEST(TemporaryFiles, RemovesWhatIsRegisteredAndNothingElse) {
  ScopedTempDir dir;
  const std::string made = dir.file("made");
  const std::string forgotten = dir.file("forgotten");
  const std::string registered = dir.file("registered");
  const std::string unrelated = dir.file("unrelated");
  writeFile(registered, "x");
  writeFile(unrelated, "x");
  int fd = detail::createTemporaryFile(made.c_str(), O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // The failed second create must also leave the first registration in place, since this file is
  // expected to be gone after the removal.
  EXPECT_EQ(detail::createTemporaryFile(made.c_str(), O_WRONLY | O_CLOEXEC, 0600), -1)
      << "an existing name is never taken over";
  EXPECT_EQ(errno, EEXIST);
  ASSERT_GE(fd = detail::createTemporaryFile(forgotten.c_str(), O_WRONLY | O_CLOEXEC, 0600), 0);
  close(fd);
  detail::forgetTemporaryFile(forgotten.c_str());
  EXPECT_TRUE(detail::registerTemporaryFile(registered.c_str()));

  detail::removeTemporaryFiles();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(registered));
  EXPECT_TRUE(fs::exists(forgotten)) << "forgotten once renamed or removed by its owner";
  EXPECT_TRUE(fs::exists(unrelated));

  // The first removal also dropped the name, so a second one must not touch a new file at that
  // path.
  writeFile(made, "a new file of the same name");
  detail::removeTemporaryFiles();
  EXPECT_TRUE(fs::exists(made)) << "each registration is removed once";
}

TEST(TemporaryFiles, PlacesAreReusedAndBounded) {
  ScopedTempDir dir;
  // More registrations over time than there are places, each forgotten.
  for (int i = 0; i < 100; ++i) {
    // At most one place is in use at a time, so 100 rounds succeed only if forgetting frees it.
    const std::string name = dir.file("f" + std::to_string(i));
    ASSERT_TRUE(detail::registerTemporaryFile(name.c_str())) << i;
    detail::forgetTemporaryFile(name.c_str());
  }
  int held = 0;
  // These files are never created, as a registration needs only a name. The first refusal leaves
  // held at the number of places; the limit of 100 ends the loop if none comes.
  while (held < 100 &&
         detail::registerTemporaryFile(dir.file("h" + std::to_string(held)).c_str())) {
    ++held;
  }
  EXPECT_GE(held, 3) << "room for the library's own: two pending files and the lock";
  EXPECT_LT(held, 100) << "the registry is fixed in size";
  detail::removeTemporaryFiles();
  EXPECT_TRUE(detail::registerTemporaryFile(dir.file("again").c_str())) << "places are freed";
  detail::removeTemporaryFiles();
  // The registry was just emptied, so the refusal comes from the length: PATH_MAX characters leave
  // no room for the closing NUL.
  EXPECT_FALSE(detail::registerTemporaryFile(std::string(PATH_MAX, 'a').c_str()))
      << "a name longer than a path is refused";
}

}  // namespace
}  // namespace tarn::test
