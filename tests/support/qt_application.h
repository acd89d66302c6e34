// The QApplication of a window test program, and waiting on its event loop.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>

namespace zem::test {

// Made on first use, on the offscreen platform unless QT_QPA_PLATFORM names another one, and
// kept until the process ends.
QApplication& TestApplication();

// A first base of window test fixtures, so that the application exists before their widgets.
struct WithApplication {
  WithApplication() { TestApplication(); }
};

// Runs the event loop until done() holds or limit passes; returns done().
bool ProcessEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zem::test
