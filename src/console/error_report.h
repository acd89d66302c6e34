// The window's default error report: a message box with the error's message, shown without
// blocking the window. While a report of a failure is open, the same failure (the same message)
// is not reported again, so one lasting failure never piles up boxes.
//
// Thread: window thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <set>

class QMessageBox;

namespace zem {

class ErrorReport : public QObject {
  Q_OBJECT

 public:
  explicit ErrorReport(QWidget* parent) : QObject(parent), parent_(parent) {}

  // Shows message in a box of its own, unless a box with that message is open.
  void Report(const QString& message);
  // The boxes open now (for tests).
  int OpenReports() const { return static_cast<int>(open_.size()); }

 private:
  QWidget* parent_;
  std::set<QString> open_;
};

}  // namespace zem
