// Captures what the code under test writes to standard output and standard
// error, at the descriptor level, so C stdio and C++ streams are both seen.
#ifndef TARN_TESTS_SUPPORT_CAPTURE_H
#define TARN_TESTS_SUPPORT_CAPTURE_H

#include <string>

namespace tarn::test {

class CapturedOutput {
 public:
  CapturedOutput();  // starts capturing both streams
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput &) = delete;
  CapturedOutput &operator=(const CapturedOutput &) = delete;

  // Stops capturing (once) and returns what was written.
  const std::string &out();
  const std::string &err();

 private:
  void finish();
  int savedOut_ = -1;
  int savedErr_ = -1;
  int outFile_ = -1;
  int errFile_ = -1;
  bool done_ = false;
  std::string out_;
  std::string err_;
};

// Sets tarn_session_verbose for the lifetime of the object.
class ScopedVerbose {
 public:
  explicit ScopedVerbose(int value = 1);
  ~ScopedVerbose();
  ScopedVerbose(const ScopedVerbose &) = delete;
  ScopedVerbose &operator=(const ScopedVerbose &) = delete;

 private:
  int saved_;
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_CAPTURE_H
