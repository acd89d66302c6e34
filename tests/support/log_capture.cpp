#include "support/log_capture.h"

#include "logging/log.h"

namespace zem::test {

LogCapture::LogCapture() {
  RegisterLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
  });
}

std::vector<CapturedLine> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const auto& line : Lines()) texts.push_back(line.text);
  return texts;
}

std::vector<CapturedLine> LogCapture::StartingWith(std::string_view prefix) const {
  std::vector<CapturedLine> found;
  for (const auto& line : Lines()) {
    if (line.text.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

int LogCapture::IndexOf(std::string_view text, int from) const {
  const auto lines = Lines();
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].text == text) return i;
  }
  return -1;
}

std::string LogCapture::Dump() const {
  std::string dump;
  for (const auto& line : Lines()) dump += "  | " + line.text + "\n";
  return dump;
}

}  // namespace zem::test
