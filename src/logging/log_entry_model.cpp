#include "logging/log_entry_model.h"

#include <utility>

#include "logging/control_chars.h"
#include "logging/time_text.h"

namespace zem {
namespace {

// A view holds up to 100,000 entries: beyond its text, an entry is the string object, the time
// stamp and the level.
static_assert(sizeof(TLogNodeData) <= sizeof(std::string) + 16);

std::string WithLevelColour(std::string text, TLogLevel level) {
  const std::string_view name = LogLevelColourName(level);
  if (name.empty()) return text;
  std::string wrapped;
  wrapped.reserve(text.size() + name.size() + 27);
  wrapped.append("<font-color=").append(name).append(">");
  wrapped.append(text).append("</font-color>");
  return wrapped;
}

}  // namespace

LogResult LogEntryModel::Log(std::string value, TLogLevel log_level, LogTimestamp timestamp) {
  bool cancel_entry = false;
  if (FOnLog) FOnLog(value, cancel_entry, log_level);
  if (cancel_entry) return {};

  LogResult result;
  result.scroll_to_last = DecideScroll();

  TLogNodeData entry;
  entry.LogLevel = log_level;
  entry.Timestamp =
      timestamp != LogTimestamp{}
          ? timestamp
          : std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (FRemoveControlCharacters) value = RemoveControlChars(value);
  if (FAutoLogLevelColours) value = WithLevelColour(std::move(value), log_level);
  entry.LogText = std::move(value);

  // The entry is complete before the observer hears of it, so that nothing can fail between
  // its two calls but the append itself.
  if (observer_) observer_->BeginAppend(entries_.size());
  entries_.push_back(std::move(entry));
  if (observer_) observer_->EndAppend();
  result.added = true;
  if (FOnAfterLog) FOnAfterLog();

  TrimToMaximumLines(result);
  return result;
}

bool LogEntryModel::DecideScroll() const {
  const ViewFocus focus = focus_query_ ? focus_query_() : ViewFocus{};
  if (!focus.has_focus) return FAutoScroll;
  // With no row focused and no row at all, "the focused row is the last row" holds: neither
  // exists.
  if (!focus.focused_row) return FAutoScroll && entries_.empty();
  return FAutoScroll && !entries_.empty() && *focus.focused_row == entries_.size() - 1;
}

void LogEntryModel::TrimToMaximumLines(LogResult& result) {
  if (FMaximumLines <= 0) return;
  const auto maximum = static_cast<std::size_t>(FMaximumLines);
  if (entries_.size() <= maximum) return;
  const std::size_t count = entries_.size() - maximum;
  if (observer_) observer_->BeginRemoveOldest(count);
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
  if (observer_) observer_->EndRemoveOldest();
  result.removed_oldest += count;
}

void LogEntryModel::SetLogLevels(TLogLevels levels) {
  FLogLevels = levels;
  if (observer_) observer_->LogLevelsChanged();
}

std::string LogEntryModel::GetCellText(std::size_t row, int column) const {
  const TLogNodeData& entry = entries_[row];
  if (column == 0 || column == -1) return LocalTimeText(entry.Timestamp, true);
  if (column == 1) return entry.LogText;
  return {};
}

std::optional<int> LogEntryModel::GetImageIndex(std::size_t row, int column) const {
  if (!FShowImages) return std::nullopt;
  const bool image_column = FShowDateColumn ? (column == 0 || column == -1) : column == 1;
  if (!image_column) return std::nullopt;
  return LogLevelImageIndex(entries_[row].LogLevel);
}

}  // namespace zem
