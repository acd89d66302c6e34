// LogEntryModel: the entries of the operator's log view and everything about them that needs no
// window: adding an entry (Log), filtering by level, trimming to MaximumLines, the cell texts and
// the text for saving and copying. The Qt view (TVirtualLogTree) sits on it: its item model
// reads Count(), Entry(), IsVisible() and GetCellText(), and follows the changes through a
// LogEntryObserver; the widget supplies the focus state and scrolls as Log's result says.
//
// Entries are kept oldest first in a deque; the view's row n is entry n. An entry is visible
// exactly when its level is in LogLevels; hidden entries stay in the list, count towards
// MaximumLines and are saved and copied. An entry is small (TLogNodeData: one byte of level, a
// time stamp in milliseconds and the text), so that a view of 100,000 entries stays cheap.
//
// Typical use by the view:
//   LogEntryModel model;
//   model.SetObserver(&item_model);  // beginInsertRows / beginRemoveRows ...
//   model.SetFocusQuery([&] { return ViewFocus{widget.hasFocus(), FocusedRow()}; });
//   if (model.Log(text, TLogLevel::llInfo, {}).scroll_to_last) widget.scrollToBottom();
//
// Not thread-safe: the model belongs to the window thread, like the view. Other threads reach it
// only through the window thread's queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log_level.h"

namespace zem {

// A moment to the millisecond. LogTimestamp{} (1970-01-01 00:00:00.000 UTC) means "not given":
// Log stamps such an entry with the current time.
using LogTimestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// One entry of the view.
struct TLogNodeData {
  TLogLevel LogLevel = TLogLevel::llNone;
  LogTimestamp Timestamp;
  std::string LogText;  // after control-character removal and level colouring
};

// What the view tells Log about its input focus, read just before an entry is added.
struct ViewFocus {
  bool has_focus = false;
  std::optional<std::size_t> focused_row;  // nullopt: no row is focused
};

// What one Log call did.
struct LogResult {
  bool added = false;              // false only when OnLog cancelled the entry
  std::size_t removed_oldest = 0;  // rows removed from the front to keep MaximumLines
  bool scroll_to_last = false;     // the view scrolls the last row into view
};

// Told about every change to the rows, before and after it, as Qt's item models need. The
// calls come in pairs from within Log and SetLogLevels; a handler must not change the model.
class LogEntryObserver {
 public:
  virtual ~LogEntryObserver() = default;
  // One row is appended at index row (the former Count()).
  virtual void BeginAppend(std::size_t row) = 0;
  virtual void EndAppend() = 0;
  // Rows 0 to count - 1 are removed; the rows after them move up by count.
  virtual void BeginRemoveOldest(std::size_t count) = 0;
  virtual void EndRemoveOldest() = 0;
  // LogLevels changed: the view updates every row's visibility in one batch and repaints.
  virtual void LogLevelsChanged() = 0;
};

// Failure of SaveToFile: the message names the file and the system's reason.
class LogSaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogEntryModel {
 public:
  // Called before an entry is added; may change the text and may cancel the entry. The view
  // captures itself, the sender.
  using TOnLog = std::function<void(std::string& log_text, bool& cancel_entry, TLogLevel level)>;
  // Called after an entry has been added (and before MaximumLines trims the list).
  using TNotifyEvent = std::function<void()>;
  using FocusQuery = std::function<ViewFocus()>;

  LogEntryModel() = default;
  LogEntryModel(const LogEntryModel&) = delete;
  LogEntryModel& operator=(const LogEntryModel&) = delete;

  // Adds one entry, in this order:
  //  1. OnLog with the text, CancelEntry = false and the level; a cancelled entry ends here:
  //     nothing is added or trimmed, the result is all false and 0.
  //  2. The scroll decision, before adding: with the input focus (FocusQuery), AutoScroll and
  //     the focused row being the last row (when the list is empty and no row is focused, the
  //     two agree: neither exists); without it, AutoScroll.
  //  3. The entry: the level; timestamp, or the current time when it is LogTimestamp{};
  //     the text through RemoveControlChars when RemoveControlCharacters is on, then wrapped in
  //     "<font-color=NAME>" and "</font-color>" by LogLevelColourName when AutoLogLevelColours
  //     is on (llNone: unchanged). Appended as the last row, then OnAfterLog.
  //  4. While there are more rows than MaximumLines (when above 0), the oldest row goes, visible
  //     or hidden, in one removal.
  // OnLog and OnAfterLog may call Log again. What they throw reaches the caller; an exception
  // from OnLog leaves the list unchanged.
  LogResult Log(std::string value, TLogLevel log_level, LogTimestamp timestamp);

  std::size_t Count() const { return entries_.size(); }
  // row < Count().
  const TLogNodeData& Entry(std::size_t row) const { return entries_[row]; }
  bool IsVisible(std::size_t row) const { return FLogLevels.Contains(entries_[row].LogLevel); }

  // The cell text: for column 0 (and -1, "no column") the date text, the time stamp in local
  // time as "yyyy-mm-dd hh:nn:ss.zzz" (zzz: milliseconds, three digits), which does not depend
  // on the locale; for column 1 the stored text, tags included; for other columns empty.
  std::string GetCellText(std::size_t row, int column) const;
  // The image index of a row's cell: LogLevelImageIndex of its level in the image column (0 or
  // -1 with ShowDateColumn, 1 without) when ShowImages is on; nullopt otherwise.
  std::optional<int> GetImageIndex(std::size_t row, int column) const;

  // Appends one line per entry, oldest first, hidden entries included: the date text and a TAB
  // when ShowDateColumn is on, then the text, without its tags (StripMarkup) when HTMLSupport
  // is on.
  void SaveToStrings(std::vector<std::string>& strings) const;
  // The SaveToStrings lines, each followed by CR LF: the text that SaveToFile writes and that
  // the view puts on the clipboard.
  std::string SaveToText() const;
  // Writes SaveToText to the file, creating it (permissions 0666 less the umask) or replacing
  // its content. The bytes are the stored texts' UTF-8, without a byte-order mark. Throws
  // LogSaveError with the file name and the reason when it cannot be opened, written or closed;
  // a file that fails part-way may hold part of the text.
  void SaveToFile(const std::filesystem::path& file_name) const;

  // Settings. The defaults are those of a new view. A change applies to entries added later,
  // except LogLevels, HTMLSupport and ShowDateColumn, which are read whenever they are needed.
  const TOnLog& OnLog() const { return FOnLog; }
  void SetOnLog(TOnLog on_log) { FOnLog = std::move(on_log); }
  const TNotifyEvent& OnAfterLog() const { return FOnAfterLog; }
  void SetOnAfterLog(TNotifyEvent on_after_log) { FOnAfterLog = std::move(on_after_log); }
  bool HTMLSupport() const { return FHTMLSupport; }
  void SetHTMLSupport(bool on) { FHTMLSupport = on; }
  bool AutoScroll() const { return FAutoScroll; }
  void SetAutoScroll(bool on) { FAutoScroll = on; }
  bool RemoveControlCharacters() const { return FRemoveControlCharacters; }
  void SetRemoveControlCharacters(bool on) { FRemoveControlCharacters = on; }
  TLogLevels LogLevels() const { return FLogLevels; }
  // Tells the observer (LogLevelsChanged); the list itself does not change.
  void SetLogLevels(TLogLevels levels);
  bool AutoLogLevelColours() const { return FAutoLogLevelColours; }
  void SetAutoLogLevelColours(bool on) { FAutoLogLevelColours = on; }
  bool ShowDateColumn() const { return FShowDateColumn; }
  void SetShowDateColumn(bool on) { FShowDateColumn = on; }
  bool ShowImages() const { return FShowImages; }
  void SetShowImages(bool on) { FShowImages = on; }
  // The most entries kept; 0 means no bound, and so does a negative value. Lowering it trims
  // nothing until the next Log.
  int MaximumLines() const { return FMaximumLines; }
  void SetMaximumLines(int lines) { FMaximumLines = lines; }

  // The view's hooks; not owned. A null observer or an empty query means none (no focus).
  void SetObserver(LogEntryObserver* observer) { observer_ = observer; }
  void SetFocusQuery(FocusQuery query) { focus_query_ = std::move(query); }

 private:
  bool DecideScroll() const;
  void TrimToMaximumLines(LogResult& result);
  // Appends the saved line of one entry, without a line end.
  void AppendSavedLine(const TLogNodeData& entry, std::string& line) const;

  TOnLog FOnLog;
  TNotifyEvent FOnAfterLog;
  bool FHTMLSupport = true;
  bool FAutoScroll = true;
  bool FRemoveControlCharacters = true;
  TLogLevels FLogLevels = kDefaultLogLevels;
  bool FAutoLogLevelColours = false;
  bool FShowDateColumn = true;
  bool FShowImages = true;
  int FMaximumLines = 0;

  std::deque<TLogNodeData> entries_;
  LogEntryObserver* observer_ = nullptr;
  FocusQuery focus_query_;
};

}  // namespace zem
