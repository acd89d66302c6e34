// TMainForm: the operator's window. It shows the log view, the discovery controls and the
// buttons "Connection" (opens the settings file in the desktop's editor) and "Test DB" (asks the
// database for its version).
//
// FormCreate runs the gateway's start-up (startup.h) with "Application Start" written straight
// into the view and every later line relayed to it through AddLogLine (log_relay.h). The settings
// the start-up read are kept for the program (settings()).
//
// "Test DB" runs its lookup on a thread of its own with the button disabled until it ends: the
// lookup waits for GlobalQueryLock, which a client request may hold for a long time, and the
// window keeps answering meanwhile. Its failure goes to the error report (error_report.h).
//
// Thread: window thread only, except AddLogLine (any thread).
#pragma once

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "console/error_report.h"
#include "console/startup.h"

namespace zem {

class LogRelay;
class TVirtualLogTree;

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kCaption[] = "ZEM Datasnap Gateway for Mobile Application";

  // Builds the window and runs FormCreate with the settings file at settings_path.
  explicit TMainForm(std::filesystem::path settings_path, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Shows one line in the log view, from any thread; returns at once.
  void AddLogLine(std::string_view text);

  const StartUpOutcome& startup() const { return startup_; }
  TVirtualLogTree* VirtualLogTree() const { return virtual_log_tree_; }
  ErrorReport& errors() { return *error_report_; }

 signals:
  // "Test DB" has ended, with or without success.
  void TestDatabaseFinished();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildComponents();
  void FormCreate();
  void FormShow();
  void Button1Click();  // "Test DB"
  void Button3Click();  // "Connection"

  std::filesystem::path settings_path_;
  StartUpOutcome startup_;
  bool shown_once_ = false;

  QPushButton* button1_ = nullptr;
  QPushButton* button2_ = nullptr;
  QPushButton* button3_ = nullptr;
  QLineEdit* force_bind_address_edit_ = nullptr;
  QLabel* udp_log_label_ = nullptr;
  TVirtualLogTree* virtual_log_tree_ = nullptr;
  ErrorReport* error_report_ = nullptr;
  LogRelay* relay_ = nullptr;  // the process's relay; detached when the window goes
  std::thread test_database_;  // the last "Test DB" lookup
};

}  // namespace zem
