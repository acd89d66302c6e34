/*
 * Implements the log widget, which owns the LogEntryModel and the LogItemModel that exposes it. It
 * paints cells through LogCellDelegate and sizes one column to fill the viewport. Entries enter
 * through Log, which hides rows whose level is filtered out and folds scrolling into one queued
 * call. Level changes reach UpdateEntryVisibility through the item model's VisibilityChanged
 * signal. The delegate reports each log text's drawn width back through LogTextMeasured, which
 * raises the log column's minimum and refits the column on a later turn of the event loop.
 */
#include "logging/log_tree_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>
#include <stdexcept>

#include "logging/markup_painter.h"

namespace zem {
namespace {

constexpr char kColumnCountMismatch[] =
    "Number of column names must match thenumber of column widths.";

// Paints each cell's text black; the log column's text through its mark-up when HTMLSupport is
// on, and reports the width it measured to the view.
class LogCellDelegate : public QStyledItemDelegate {
 public:
  explicit LogCellDelegate(TVirtualLogTree& view) : QStyledItemDelegate(&view), view_(view) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The style draws the background, selection and focus with the text removed; the text is then
    // drawn separately in black.
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QString text = cell.text;
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
    // Horizontal grid line.
    painter->save();
    painter->setPen(option.palette.color(QPalette::Midlight));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();

    const QRect rect = option.rect.adjusted(2, 0, -2, 0);
    // Column 1 is the log column; every other column is drawn as plain text.
    if (index.column() != 1) {
      painter->save();
      painter->setPen(Qt::black);
      painter->setFont(option.font);
      painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text);
      painter->restore();
      return;
    }
    const LogEntryModel& entries = view_.Entries();
    int width = 0;
    // With HTMLSupport, the entry's raw LogText is parsed and drawn instead of the display text,
    // and DrawMarkup returns the width it used.
    if (entries.HTMLSupport()) {
      const TLogNodeData& entry = entries.Entry(static_cast<std::size_t>(index.row()));
      width = DrawMarkup(rect, *painter, option.font, option.palette, entry.LogText);
    } else {
      painter->save();
      painter->setPen(Qt::black);
      painter->setFont(option.font);
      painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text);
      painter->restore();
      width = QFontMetrics(option.font).horizontalAdvance(text);
    }
    if (!entries.ShowDateColumn()) width += 32;
    // Reported on every paint; LogTextMeasured ignores widths that do not exceed the current
    // minimum.
    view_.LogTextMeasured(width);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Tall enough for one line of "Ag" below the one-pixel top margin.
    size.setHeight(
        std::max(size.height(), QFontMetrics(option.font).boundingRect("Ag").height() + 4));
    return size;
  }

 private:
  TVirtualLogTree& view_;
};

}  // namespace

TVirtualLogTree::TVirtualLogTree(QWidget* owner) : QTreeView(owner) {
  // entries_ is a member and is already constructed here, so the item model can register itself as
  // its observer.
  item_model_ = new LogItemModel(entries_, this);
  setModel(item_model_);
  setItemDelegate(new LogCellDelegate(*this));
  // Lets the entry model ask whether the view has focus and which row is current; focused_row
  // stays unset when there is no current index.
  entries_.SetFocusQuery([this] {
    ViewFocus focus;
    focus.has_focus = hasFocus();
    if (currentIndex().isValid())
      focus.focused_row = static_cast<std::size_t>(currentIndex().row());
    return focus;
  });
  connect(item_model_, &LogItemModel::VisibilityChanged, this,
          &TVirtualLogTree::UpdateEntryVisibility);
  Loaded();
}

TVirtualLogTree::~TVirtualLogTree() {
  // The item model observes entries_, which goes before the children do.
  setModel(nullptr);
  delete item_model_;
}

void TVirtualLogTree::Loaded() {
  // A flat list: no expand buttons, root or tree lines; whole rows selected, right click too.
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAllColumnsShowFocus(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(true);

  // Both widths are positive, so SetupColumns leaves no auto-size column; the log column is chosen
  // on the next line.
  SetupColumns({"Date", "Log"}, {170, 120});
  auto_size_column_ = 1;
  log_column_minimum_width_ = kLogColumnMinimumWidth;
  // Resizing any column other than the auto-size one refits it. The auto-size column is skipped
  // because FitAutoSizeColumn resizes that column itself.
  connect(header(), &QHeaderView::sectionResized, this, [this](int section) {
    if (section != auto_size_column_) FitAutoSizeColumn();
  });

  popup_menu_ = new TVirtualLogPopupmenu(this);
  popup_menu_->SetOnPopupMenuItemClick(
      [this](TVirtualLogPopupmenu* menu, QAction* item) { PopupMenuItemClick(menu, item); });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    const QModelIndex clicked = indexAt(point);
    // A right click on a row makes it current before the menu opens; a click on empty space keeps
    // the current row.
    if (clicked.isValid()) setCurrentIndex(clicked);
    popup_menu_->popup(viewport()->mapToGlobal(point));
  });
  // Applies the entry model's starting setting to column 0 and refits the log column.
  SetShowDateColumn(entries_.ShowDateColumn());
}

void TVirtualLogTree::SetupColumns(const QStringList& names, const std::vector<int>& widths) {
  // Reset first, so that a failed call leaves no auto-size column pointing into the cleared
  // header.
  auto_size_column_ = -1;
  if (static_cast<std::size_t>(names.size()) != widths.size()) {
    item_model_->SetColumns({});
    throw std::invalid_argument(kColumnCountMismatch);
  }
  item_model_->SetColumns(names);
  for (int column = 0; column < names.size(); ++column) {
    // A width of 0 or less makes the column the auto-size one, and with several such columns the
    // last one wins. Example: widths {100, 0, 0} make column 2 fill the view, while column 1 keeps
    // whatever width it had.
    if (widths[static_cast<std::size_t>(column)] > 0) {
      setColumnWidth(column, widths[static_cast<std::size_t>(column)]);
    } else {
      auto_size_column_ = column;
    }
  }
  FitAutoSizeColumn();
}

void TVirtualLogTree::Log(std::string value, TLogLevel log_level, LogTimestamp timestamp) {
  const LogResult result = entries_.Log(std::move(value), log_level, timestamp);
  if (!result.added) return;
  // The new entry is the last row, and it is hidden at once when the entry model reports it not
  // visible.
  const auto last = static_cast<int>(entries_.Count()) - 1;
  if (!entries_.IsVisible(static_cast<std::size_t>(last))) setRowHidden(last, {}, true);
  if (result.scroll_to_last) ScheduleScrollToLast();
}

void TVirtualLogTree::ScheduleScrollToLast() {
  // A scroll already queued in this turn covers every further line, so a burst of lines queues
  // only one call.
  if (scroll_scheduled_) return;
  scroll_scheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before scrolling, so that lines logged after this point can queue the next
        // scroll.
        scroll_scheduled_ = false;
        scrollToBottom();
      },
      Qt::QueuedConnection);
}

void TVirtualLogTree::SetLogLevels(TLogLevels levels) { entries_.SetLogLevels(levels); }

void TVirtualLogTree::UpdateEntryVisibility() {
  // Updates are off while each row's hidden flag is set, so the whole pass repaints once at the
  // end.
  setUpdatesEnabled(false);
  for (std::size_t row = 0; row < entries_.Count(); ++row) {
    setRowHidden(static_cast<int>(row), {}, !entries_.IsVisible(row));
  }
  setUpdatesEnabled(true);
  viewport()->update();
}

void TVirtualLogTree::SetShowDateColumn(bool show) {
  entries_.SetShowDateColumn(show);
  // Guarded because SetupColumns may have left the header without columns.
  if (item_model_->columnCount() >= 1) setColumnHidden(0, !show);
  FitAutoSizeColumn();
}

void TVirtualLogTree::SetShowImages(bool show) {
  entries_.SetShowImages(show);
  viewport()->update();
}

void TVirtualLogTree::SaveToFileWithDialog() {
  QFileDialog dialog(this, "Save");
  dialog.setObjectName("SaveDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilters({"Text files (*.txt)", "All files (*.*)"});
  dialog.setDefaultSuffix("txt");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::filesystem::path file = dialog.selectedFiles().first().toStdString();
  try {
    // Any std::exception from saving is shown in a message box and not passed on.
    SaveToFile(file);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Save", QString::fromUtf8(error.what()));
  }
}

void TVirtualLogTree::CopyToClipboard() const {
  // The same text as saving produces: one line per entry, each ending in CR LF.
  QGuiApplication::clipboard()->setText(QString::fromStdString(entries_.SaveToText()));
}

void TVirtualLogTree::PopupMenuItemClick(TVirtualLogPopupmenu*, QAction* item) {
  switch (item->data().toInt()) {
    case TVirtualLogPopupmenu::kSaveTag:
      SaveToFileWithDialog();
      break;
    case TVirtualLogPopupmenu::kCopyTag:
      CopyToClipboard();
      break;
    // The separator tag -1 and any other value do nothing.
    default:
      break;
  }
}

void TVirtualLogTree::LogTextMeasured(int width) {
  // The minimum only grows; widths at or below it are ignored, so shorter lines never shrink the
  // column.
  if (width <= log_column_minimum_width_) return;
  log_column_minimum_width_ = width;
  // Not while the delegate paints: resizing repaints.
  QMetaObject::invokeMethod(this, &TVirtualLogTree::FitAutoSizeColumn, Qt::QueuedConnection);
}

void TVirtualLogTree::resizeEvent(QResizeEvent* event) {
  QTreeView::resizeEvent(event);
  FitAutoSizeColumn();
}

void TVirtualLogTree::FitAutoSizeColumn() {
  // With no auto-size column, or one past the current column count, the widths stay as they are.
  if (auto_size_column_ < 0 || auto_size_column_ >= item_model_->columnCount()) return;
  int others = 0;
  for (int column = 0; column < item_model_->columnCount(); ++column) {
    if (column != auto_size_column_ && !isColumnHidden(column)) others += columnWidth(column);
  }
  // Only column 1, the log column, keeps a minimum; any other auto-size column may shrink to 0.
  const int minimum = auto_size_column_ == 1 ? log_column_minimum_width_ : 0;
  // Example: a viewport of 800 with the date column at 170 gives max(300, 630) = 630. A viewport
  // of 400 gives max(300, 230) = 300, and the list scrolls sideways.
  const int width = std::max(minimum, viewport()->width() - others);
  // Skipping an unchanged width avoids a needless resize and repaint.
  if (columnWidth(auto_size_column_) != width) setColumnWidth(auto_size_column_, width);
}

}  // namespace zem
