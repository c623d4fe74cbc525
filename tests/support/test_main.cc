// Every test program prepares itself the way the race program does, and,
// like it, serves as the helper of a tool run it traces by ptrace.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/ptrace_tracer.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = run_ptrace_helper_if_asked(own_arguments(argc, argv))) return *status;
  prepare_process_for_children();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
