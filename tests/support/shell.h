// Running a shell command from a test (network namespaces, veth pairs), with its output.
#pragma once

#include <string>

namespace zem::test {

// Runs command with /bin/sh, standard error joined to standard output; returns its wait status
// (0 on success, -1 when it cannot be started) and puts its output into output when given.
int Shell(const std::string& command, std::string* output = nullptr);

}  // namespace zem::test
