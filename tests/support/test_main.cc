// Every test program prepares itself the way the race program does.
#include <gtest/gtest.h>

#include "platform/process.h"

int main(int argc, char** argv) {
  prepare_process_for_children();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
