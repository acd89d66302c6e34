/*
 * Shows an error in a non-blocking box and remembers each open box's message, so a repeat is
 * dropped.
 */
#include "console/error_report.h"

#include <QMessageBox>

namespace zem {

void ErrorReport::Report(const QString& message) {
  if (!open_.insert(message).second) return;
  auto* box = new QMessageBox(QMessageBox::Critical, parent_->windowTitle(), message,
                              QMessageBox::Ok, parent_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("ErrorReport");
  // Freeing the message when its box finishes lets the same failure be reported again.
  connect(box, &QMessageBox::finished, this, [this, message] { open_.erase(message); });
  box->show();
}

}  // namespace zem
