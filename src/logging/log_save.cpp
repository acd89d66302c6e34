// LogEntryModel's text for saving and copying, and the log file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logging/log_entry_model.h"
#include "logging/markup.h"
#include "logging/time_text.h"

namespace zem {
namespace {

[[noreturn]] void ThrowSaveError(const std::filesystem::path& file_name, int error) {
  throw LogSaveError("The log cannot be saved to \"" + file_name.string() +
                     "\": " + std::strerror(error) +
                     ". Choose a file in a folder that exists and that you may write to.");
}

}  // namespace

void LogEntryModel::AppendSavedLine(const TLogNodeData& entry, std::string& line) const {
  if (FShowDateColumn) line.append(LocalTimeText(entry.Timestamp, true)).push_back('\t');
  if (FHTMLSupport) {
    line.append(StripMarkup(entry.LogText));
  } else {
    line.append(entry.LogText);
  }
}

void LogEntryModel::SaveToStrings(std::vector<std::string>& strings) const {
  strings.reserve(strings.size() + entries_.size());
  for (const TLogNodeData& entry : entries_) {
    std::string line;
    AppendSavedLine(entry, line);
    strings.push_back(std::move(line));
  }
}

std::string LogEntryModel::SaveToText() const {
  // Built in place rather than from SaveToStrings: a long log is not held twice.
  std::string text;
  for (const TLogNodeData& entry : entries_) {
    AppendSavedLine(entry, text);
    text.append("\r\n");
  }
  return text;
}

void LogEntryModel::SaveToFile(const std::filesystem::path& file_name) const {
  const std::string text = SaveToText();
  const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowSaveError(file_name, errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ThrowSaveError(file_name, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // A full disk on a network or delayed-allocation file system may only show here.
  if (::close(fd) != 0) ThrowSaveError(file_name, errno);
}

}  // namespace zem
