// Names parameterised tests after the `why` text that leads each case, so that
// ctest lists "NoDigitsGivePort0" rather than the bytes of a struct.
#ifndef TARN_TESTS_SUPPORT_PARAM_NAMES_H
#define TARN_TESTS_SUPPORT_PARAM_NAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace tarn::test {

// "no digits give port 0" -> "NoDigitsGivePort0"; the case index follows, so
// that two cases with the same words still get distinct names.
inline std::string nameFromWhy(std::string_view why, size_t index) {
  std::string name;
  bool startOfWord = true;
  for (const char c : why) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      startOfWord = true;
      continue;
    }
    name += startOfWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    startOfWord = false;
  }
  return name + "_" + std::to_string(index);
}

struct NameFromWhy {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param> &info) const {
    return nameFromWhy(info.param.why, info.index);
  }
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_PARAM_NAMES_H
