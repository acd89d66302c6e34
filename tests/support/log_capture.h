// Collects every log line of the test process through the log sink.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zem::test {

struct CapturedLine {
  std::string text;
  std::chrono::steady_clock::time_point when;
};

class LogCapture {
 public:
  // Registers the capturing sink (the sink is process-wide and final).
  LogCapture();

  std::vector<CapturedLine> Lines() const;
  std::vector<std::string> Texts() const;
  // Lines that start with prefix.
  std::vector<CapturedLine> StartingWith(std::string_view prefix) const;
  // Index of the first line equal to text after index from, or -1.
  int IndexOf(std::string_view text, int from = 0) const;
  // All lines, one per line, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace zem::test
