// main() of the test suites that need nothing but GoogleTest: libcurl's
// global set-up first, before any test starts a thread, as every program of
// the project does (engine/curl_global.h); its clean-up after the last test.
#include <gtest/gtest.h>

#include "engine/curl_global.h"

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argc > 0 ? argv[0] : "tests");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
