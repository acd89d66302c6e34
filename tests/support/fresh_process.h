// Running one test in a fresh process of its test program.
//
// The log sink, the remote log and the shared connection are process-wide, and the gateway offers
// no way to undo them (it never needs one). A test about what happens before they exist (the
// remote log before any sink, the worker building the shared connection) therefore runs its body
// in a new process of the same test program, where nothing has touched them yet; this works alike
// under ctest, in a whole test program and with --gtest_repeat:
//
//   TEST(RemoteLog, SomethingBeforeASink) {
//     if (test::RerunInFreshProcess()) return;
//     ...  // the body, run only in the fresh process
//   }
#pragma once

namespace zem::test {

// In the test program's own process: starts the program again with only the current test
// (--gtest_filter) and the same environment, waits for it, fails the current test (showing the
// new process's output) unless it passed, and returns true; the caller returns. In that new
// process: returns false; the caller runs the body there. Not for use inside a fixture's SetUp.
bool RerunInFreshProcess();

}  // namespace zem::test
