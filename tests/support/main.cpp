// Test entry point shared by every test binary.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
#ifdef KT_PLUGIN_DIR
  // Over the static modules the code is not beside libktshell, where its plugins are.
  ::setenv("KTSHELL_PLUGIN_DIR", KT_PLUGIN_DIR, /*overwrite=*/0);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
