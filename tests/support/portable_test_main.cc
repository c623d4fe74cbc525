// The entry of the test programs that need nothing of the platform: the
// text and model layers', which also run on Windows.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
