// A temporary directory removed with everything in it at scope exit.
#ifndef TARN_TESTS_SUPPORT_TEMP_DIR_H
#define TARN_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::test {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir &) = delete;
  ScopedTempDir &operator=(const ScopedTempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Makes a directory the working directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path &dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir &) = delete;
  ScopedChdir &operator=(const ScopedChdir &) = delete;

 private:
  std::filesystem::path saved_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, std::string_view bytes);

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_TEMP_DIR_H
