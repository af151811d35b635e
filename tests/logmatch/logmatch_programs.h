// Both builds of logmatch: the JIT one that is delivered and, where it is
// built, one that always runs the interpreter; they must print the same.
#ifndef TARN_TESTS_LOGMATCH_LOGMATCH_PROGRAMS_H
#define TARN_TESTS_LOGMATCH_LOGMATCH_PROGRAMS_H

#include <string>
#include <vector>

namespace tarn::test {

inline std::vector<std::string> logmatchPrograms() {
  std::vector<std::string> paths{TARN_LOGMATCH_BIN};
#ifdef TARN_LOGMATCH_INTERP_BIN
  paths.push_back(TARN_LOGMATCH_INTERP_BIN);
#endif
  return paths;
}

}  // namespace tarn::test

#endif  // TARN_TESTS_LOGMATCH_LOGMATCH_PROGRAMS_H
