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
// Discovery (discovery.h): the listener IdUDPServer1 is activated on [Discovery] Port and the
// address of ForceBindAddressEdit while the window is built, before FormCreate; a bind failure
// then escapes the constructor as DiscoveryBindError and no start-up runs. Timer1 ticks every
// 2000 ms from the moment the event loop runs: it activates the listener when it is inactive and
// sends the beacon to [Discovery] BroadcastAddress. "Restart" deactivates the listener, takes the
// edit's text as it stands and activates it again. Failures of a tick or of "Restart" go to the
// error report, which shows one box per distinct message, so a lasting failure retried by every
// tick does not pile up boxes. Each datagram heard replaces UDPLogLabel's text
// (UdpLogLabelText), queued to the window thread in arrival order; lines still queued when the
// window goes are dropped.
//
// Thread: window thread only, except AddLogLine (any thread).
#pragma once

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "console/discovery.h"
#include "console/error_report.h"
#include "console/startup.h"

namespace zem {

class LogRelay;
class TVirtualLogTree;

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kCaption[] = "ZEM Datasnap Gateway for Mobile Application";

  // Builds the window, activates the discovery listener and runs FormCreate with the settings file
  // at settings_path. Throws DiscoveryBindError when the listener cannot be bound.
  explicit TMainForm(std::filesystem::path settings_path, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Shows one line in the log view, from any thread; returns at once.
  void AddLogLine(std::string_view text);

  const StartUpOutcome& startup() const { return startup_; }
  TVirtualLogTree* VirtualLogTree() const { return virtual_log_tree_; }
  ErrorReport& errors() { return *error_report_; }
  // The listener (for tests: its state and bind address).
  const DiscoveryListener& IdUDPServer1() const { return *id_udp_server1_; }

 signals:
  // "Test DB" has ended, with or without success.
  void TestDatabaseFinished();
  // UDPLogLabel has just been given text.
  void UDPLogLabelChanged(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildComponents();
  void FormCreate();
  void FormShow();
  void Button1Click();  // "Test DB"
  void Button3Click();  // "Connection"
  void Button2Click();  // "Restart"
  void Timer1Timer();
  // Listener thread.
  void IdUDPServer1UDPRead(std::string_view datagram, const std::string& sender);

  std::filesystem::path settings_path_;
  StartUpOutcome startup_;
  std::string broadcast_address_;
  bool shown_once_ = false;

  QPushButton* button1_ = nullptr;
  QPushButton* button2_ = nullptr;
  QPushButton* button3_ = nullptr;
  QLineEdit* force_bind_address_edit_ = nullptr;
  QLabel* udp_log_label_ = nullptr;
  TVirtualLogTree* virtual_log_tree_ = nullptr;
  ErrorReport* error_report_ = nullptr;
  QTimer* timer1_ = nullptr;
  std::unique_ptr<DiscoveryListener> id_udp_server1_;
  LogRelay* relay_ = nullptr;  // the process's relay; detached when the window goes
  std::thread test_database_;  // the last "Test DB" lookup
};

}  // namespace zem
