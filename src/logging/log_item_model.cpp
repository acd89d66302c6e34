/*
 * Adapts a LogEntryModel to Qt's item-model interface as a flat, one-level table. Rows come from
 * the entry model's count, cells from its text and image lookups, and columns from the names
 * SetColumns stores. The constructor registers this model as the entry model's observer. From then
 * on, the Begin/End calls bracket each append and each removal of the oldest rows, and
 * LogLevelsChanged is passed on as VisibilityChanged.
 */
#include "logging/log_item_model.h"

namespace zem {

LogItemModel::LogItemModel(LogEntryModel& entries, QObject* parent)
    : QAbstractItemModel(parent), entries_(entries) {
  // Registered for the model's whole lifetime; the destructor clears it so the entry model keeps
  // no dangling observer.
  entries_.SetObserver(this);
}

LogItemModel::~LogItemModel() { entries_.SetObserver(nullptr); }

void LogItemModel::SetColumns(const QStringList& names) {
  beginResetModel();
  columns_ = names;
  endResetModel();
}

QModelIndex LogItemModel::index(int row, int column, const QModelIndex& parent) const {
  // Any child index, negative value or position past the current counts gives an invalid index.
  if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) {
    return {};
  }
  return createIndex(row, column);
}

QModelIndex LogItemModel::parent(const QModelIndex&) const { return {}; }

int LogItemModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.Count());
}

int LogItemModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant LogItemModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto row = static_cast<std::size_t>(index.row());
  if (role == Qt::DisplayRole) {
    return QString::fromStdString(entries_.GetCellText(row, index.column()));
  }
  if (role == kImageIndexRole) {
    // Only cells for which the entry model has an image answer this role; others give an empty
    // QVariant.
    if (auto image = entries_.GetImageIndex(row, index.column())) return *image;
  }
  return {};
}

QVariant LogItemModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < columns_.size()) {
    return columns_[section];
  }
  return {};
}

void LogItemModel::BeginAppend(std::size_t row) {
  beginInsertRows({}, static_cast<int>(row), static_cast<int>(row));
}

void LogItemModel::EndAppend() { endInsertRows(); }

void LogItemModel::BeginRemoveOldest(std::size_t count) {
  // The oldest entries are the top rows, so removal always covers rows 0 to count - 1.
  beginRemoveRows({}, 0, static_cast<int>(count) - 1);
}

void LogItemModel::EndRemoveOldest() { endRemoveRows(); }

void LogItemModel::LogLevelsChanged() { emit VisibilityChanged(); }

}  // namespace zem
