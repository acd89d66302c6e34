// The Qt item model of the log view: a flat list whose row n is entry n of a LogEntryModel, with
// the columns that SetupColumns gave ("Date" and "Log" in the gateway). It follows the entry
// model's changes as its LogEntryObserver.
//
// Roles: Qt::DisplayRole gives GetCellText (the log column's text with its tags);
// kImageIndexRole the image index of the cell, when there is one. No colours or decorations:
// the delegate paints every text black and the view has no images attached.
//
// Thread: window thread only.
#pragma once

#include <QAbstractItemModel>
#include <QStringList>

#include "logging/log_entry_model.h"

namespace zem {

class LogItemModel : public QAbstractItemModel, public LogEntryObserver {
  Q_OBJECT

 public:
  static constexpr int kImageIndexRole = Qt::UserRole + 1;

  explicit LogItemModel(LogEntryModel& entries, QObject* parent = nullptr);
  ~LogItemModel() override;

  // The header's columns; an empty list leaves the view without columns.
  void SetColumns(const QStringList& names);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void BeginAppend(std::size_t row) override;
  void EndAppend() override;
  void BeginRemoveOldest(std::size_t count) override;
  void EndRemoveOldest() override;
  void LogLevelsChanged() override;

 signals:
  // After LogLevelsChanged: the view sets each row's visibility.
  void VisibilityChanged();

 private:
  LogEntryModel& entries_;
  QStringList columns_;
};

}  // namespace zem
