/*
 * Builds the context menu and forwards a triggered action to the callback set by
 * SetOnPopupMenuItemClick.
 */
#include "logging/log_popup_menu.h"

namespace zem {

TVirtualLogPopupmenu::TVirtualLogPopupmenu(QWidget* owner) : QMenu(owner) {
  setObjectName("VirtualLogPopupmenu");
  addAction("&Save")->setData(kSaveTag);
  addSeparator()->setData(kSeparatorTag);
  addAction("&Copy")->setData(kCopyTag);
  // Does nothing while no callback is set.
  connect(this, &QMenu::triggered, this, [this](QAction* item) {
    if (on_popup_menu_item_click_) on_popup_menu_item_click_(this, item);
  });
}

}  // namespace zem
