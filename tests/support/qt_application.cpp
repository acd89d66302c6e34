/*
 * Creates one QApplication on first use and pumps its event loop for tests that wait on work the
 * loop delivers; ProcessEventsUntil makes sure the application exists first, so it can run before
 * any fixture has built it.
 */
#include "support/qt_application.h"

#include <QThread>
#include <cstdlib>

namespace zem::test {

QApplication& TestApplication() {
  static QApplication* application = [] {
    // An overwrite flag of 0 keeps any QT_QPA_PLATFORM value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    static int argc = 1;
    static char name[] = "zem-window-test";
    // argc and argv are static because QApplication keeps references to them for as long as it
    // lives.
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  TestApplication();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Each round handles events for at most 20 ms, so the deadline is checked at least that often.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace zem::test
