// TVirtualLogTree: the operator's log view, a two-column list ("Date", "Log") of time-stamped
// entries on Qt's model/view. The entries and every rule about them live in LogEntryModel
// (Entries()); this widget shows them: rows hidden by level, the log column's mark-up drawn by a
// delegate (markup_painter.h) whose measured width grows the column's minimum width, scrolling
// to new entries, and the context menu with "&Save" and "&Copy".
//
// The log column takes the width the view has left beside the date column, and never less than
// its minimum width (300 at first); a wider log line makes the list scroll sideways.
//
// New rows are laid out and scrolled to once per turn of the event loop, so that a burst of
// thousands of lines costs one layout, not one per line.
//
// Thread: window thread only. Other threads reach it through the log relay.
#pragma once

#include <QStringList>
#include <QTreeView>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/log_entry_model.h"
#include "logging/log_item_model.h"
#include "logging/log_popup_menu.h"

namespace zem {

class TVirtualLogTree : public QTreeView {
  Q_OBJECT

 public:
  static constexpr int kLogColumnMinimumWidth = 300;

  explicit TVirtualLogTree(QWidget* owner = nullptr);
  ~TVirtualLogTree() override;

  // Adds one entry (LogEntryModel::Log) and shows it.
  void Log(std::string value, TLogLevel log_level, LogTimestamp timestamp);

  LogEntryModel& Entries() { return entries_; }
  const LogEntryModel& Entries() const { return entries_; }
  LogItemModel& ItemModel() { return *item_model_; }

  void SetLogLevels(TLogLevels levels);
  void SetShowDateColumn(bool show);
  void SetShowImages(bool show);

  // Replaces the header's columns. Lists of different length leave the header without columns
  // and throw std::invalid_argument("Number of column names must match thenumber of column
  // widths."). A width above 0 is the column's width; otherwise the column fills the view.
  void SetupColumns(const QStringList& names, const std::vector<int>& widths);

  void SaveToStrings(std::vector<std::string>& strings) const { entries_.SaveToStrings(strings); }
  void SaveToFile(const std::filesystem::path& file_name) const { entries_.SaveToFile(file_name); }
  // Asks for a file name ("Save", text files or all files, ".txt" added, overwriting asked
  // first), then SaveToFile; a failure is shown in a message box.
  void SaveToFileWithDialog();
  void CopyToClipboard() const;

  TVirtualLogPopupmenu* PopupMenu() const { return popup_menu_; }
  void PopupMenuItemClick(TVirtualLogPopupmenu* menu, QAction* item);

  // The log column's minimum width: the widest log text drawn so far, at least 300.
  int LogColumnMinimumWidth() const { return log_column_minimum_width_; }
  // Called by the delegate with the width of each log text it drew.
  void LogTextMeasured(int width);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Loaded();
  void UpdateEntryVisibility();
  void FitAutoSizeColumn();
  void ScheduleScrollToLast();

  LogEntryModel entries_;
  LogItemModel* item_model_ = nullptr;
  TVirtualLogPopupmenu* popup_menu_ = nullptr;
  int auto_size_column_ = -1;
  int log_column_minimum_width_ = 0;
  bool scroll_scheduled_ = false;
};

}  // namespace zem
