/*
 * Runs a shell command through popen and collects its output until end of file, then returns the
 * wait status that pclose gives.
 */
#include "support/shell.h"

#include <cstdio>

namespace zem::test {

int Shell(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status;
}

}  // namespace zem::test
