#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A test of this binary that leaves a compilation running when it ends.
constexpr char const* exits_while_compiling = "--gtest_filter=KernelSlot.AdaptCompilesAtTheThreshold";

// The exit status of one run of that test alone, in a process of its own, or
// the signal that ended it (as a shell reports it, 128 + signal).
int run_alone() {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "/proc/self/exe";
  std::string filter = exits_while_compiling;
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  int const spawned = posix_spawn(&child, program.c_str(), &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A process must be able to exit at any moment, also while a kernel compiles
// in the background: LLVM destroys objects it made lazily, during some
// compilation, before anything of ours made earlier.
TEST(ProcessExit, ShortProcessesExitWithCompilationsInFlight) {
  for (int run = 0; run < 24; ++run) EXPECT_EQ(run_alone(), 0) << "run " << run;
}

}  // namespace
