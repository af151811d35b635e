// One CA, a second CA that trusts nothing of the first, and one client
// identity for the whole test program: the TLS context is process-wide and
// is made once. A test program registers it with
//   ::testing::AddGlobalTestEnvironment(new TlsEnvironment);
#ifndef TARN_TESTS_SUPPORT_TLS_ENVIRONMENT_H
#define TARN_TESTS_SUPPORT_TLS_ENVIRONMENT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace tarn::test {

class TlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static std::string caFile();
  static std::string otherCaFile();

 private:
  static inline std::unique_ptr<ScopedTempDir> caDir_;
  static inline std::unique_ptr<ScopedTempDir> otherCaDir_;
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_TLS_ENVIRONMENT_H
