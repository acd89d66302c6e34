// TVirtualLogPopupmenu: the log view's context menu, "&Save", a separator and "&Copy". Each
// action carries its tag as data (1, -1, 2); a click on an item calls OnPopupMenuItemClick with
// the menu and the item.
//
// Thread: window thread only.
#pragma once

#include <QAction>
#include <QMenu>
#include <functional>

namespace zem {

class TVirtualLogPopupmenu : public QMenu {
  Q_OBJECT

 public:
  using TOnPopupMenuItemClick = std::function<void(TVirtualLogPopupmenu* sender, QAction* item)>;

  static constexpr int kSaveTag = 1;
  static constexpr int kSeparatorTag = -1;
  static constexpr int kCopyTag = 2;

  explicit TVirtualLogPopupmenu(QWidget* owner);

  void SetOnPopupMenuItemClick(TOnPopupMenuItemClick on_click) {
    on_popup_menu_item_click_ = std::move(on_click);
  }

 private:
  TOnPopupMenuItemClick on_popup_menu_item_click_;
};

}  // namespace zem
