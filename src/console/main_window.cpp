/*
 * Builds the operator's window in code, starts UDP discovery and runs the gateway's start-up with
 * its log shown in the view. The constructor lays out the widgets, then reads the settings once
 * without reporting to get the discovery port and broadcast address, binds the listener and starts
 * the beacon timer, and only then runs FormCreate. Work done on other threads, such as datagrams
 * from the listener thread and the "Test DB" lookup, reaches the widgets only through queued calls
 * run on the window thread. Teardown stops the listener, then detaches the relay, then joins the
 * lookup thread.
 */
#include "console/main_window.h"

#include <QDesktopServices>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QUrl>
#include <QVBoxLayout>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "console/ini_file.h"
#include "console/log_relay.h"
#include "logging/log_tree_view.h"
#include "query/single_value_lookup.h"

namespace zem {
namespace {

// Sizes are in pixels, so the callers' 13 and 11 do not change with the screen's point scaling.
QFont Tahoma(int pixels, bool bold = false) {
  QFont font("Tahoma");
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// The explicit length lets views that are not NUL-terminated, and text holding NUL bytes, convert
// whole.
QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The discovery settings, needed before FormCreate reads and reports the whole file. A file
// that cannot be read gives the defaults here; FormCreate reports it.
GatewaySettings ReadSettingsSilently(const std::filesystem::path& path) {
  // A default IniFile is an empty file, so an unreadable one gives every default.
  IniFile file;
  try {
    file = IniFile::Load(path);
  } catch (const IniFileError&) {
  }
  // These problems are dropped here; the start-up in FormCreate reads the file again and logs
  // them.
  std::vector<std::string> problems;
  return ReadGatewaySettings(file, path.string(), problems);
}

}  // namespace

TMainForm::TMainForm(std::filesystem::path settings_path, QWidget* parent)
    : QWidget(parent), settings_path_(std::move(settings_path)) {
  BuildComponents();
  // The listener needs its port and the beacon its address before FormCreate runs, so the settings
  // are read ahead of the start-up.
  const GatewaySettings settings = ReadSettingsSilently(settings_path_);
  broadcast_address_ = settings.BroadcastAddress;
  id_udp_server1_ = std::make_unique<DiscoveryListener>(
      settings.DiscoveryPort, [this](std::string_view datagram, const std::string& sender) {
        IdUDPServer1UDPRead(datagram, sender);
      });
  id_udp_server1_->SetBindAddress(force_bind_address_edit_->text().toStdString());
  // A bind failure throws from here, so neither the timer nor FormCreate runs.
  id_udp_server1_->Activate();
  // The timer's first tick only comes once the event loop runs.
  timer1_->start();
  FormCreate();
}

TMainForm::~TMainForm() {
  // First, while every control still exists: the listener thread has ended when this returns, so
  // no datagram queues a label change any more.
  id_udp_server1_.reset();
  // Lines still queued for the view are dropped; later ones too.
  relay_->Detach();
  // A joinable std::thread that is destroyed calls std::terminate, so the last lookup is waited
  // for.
  if (test_database_.joinable()) test_database_.join();
}

void TMainForm::BuildComponents() {
  setObjectName("MainForm");
  setWindowTitle(kCaption);
  setFont(Tahoma(13));
  resize(842, 563);

  auto* panel1 = new QFrame(this);
  panel1->setObjectName("Panel1");
  panel1->setFrameShape(QFrame::StyledPanel);
  panel1->setFixedHeight(41);
  button3_ = new QPushButton("Connection", panel1);
  button3_->setObjectName("Button3");
  auto* title = new QLabel(kCaption, panel1);
  title->setObjectName("Panel1Caption");
  title->setFont(Tahoma(16, true));
  title->setAlignment(Qt::AlignCenter);
  button1_ = new QPushButton("Test DB", panel1);
  button1_->setObjectName("Button1");
  auto* panel_layout = new QHBoxLayout(panel1);
  panel_layout->setContentsMargins(6, 4, 6, 4);
  panel_layout->addWidget(button3_);
  panel_layout->addWidget(title, 1);
  panel_layout->addWidget(button1_);

  auto* group_box2 = new QGroupBox("Option", this);
  group_box2->setObjectName("GroupBox2");
  group_box2->setFixedHeight(83);
  auto* label1 = new QLabel("Force udp bind address", group_box2);
  label1->setObjectName("Label1");
  force_bind_address_edit_ = new QLineEdit("0.0.0.0", group_box2);
  force_bind_address_edit_->setObjectName("ForceBindAddressEdit");
  force_bind_address_edit_->setFixedWidth(100);
  button2_ = new QPushButton("Restart", group_box2);
  button2_->setObjectName("Button2");
  auto* option_layout = new QHBoxLayout(group_box2);
  option_layout->addWidget(label1);
  option_layout->addWidget(force_bind_address_edit_);
  option_layout->addWidget(button2_);
  option_layout->addStretch(1);

  auto* group_box1 = new QGroupBox("Log", this);
  group_box1->setObjectName("GroupBox1");
  virtual_log_tree_ = new TVirtualLogTree(group_box1);
  virtual_log_tree_->setObjectName("VirtualLogTree");
  virtual_log_tree_->setFont(Tahoma(13));
  virtual_log_tree_->header()->setFont(Tahoma(11));
  auto* group_box3 = new QGroupBox("UDP Log", group_box1);
  group_box3->setObjectName("GroupBox3");
  group_box3->setFixedHeight(68);
  udp_log_label_ = new QLabel("---", group_box3);
  udp_log_label_->setObjectName("UDPLogLabel");
  // Datagrams come from anyone on the network: their text is shown as it is, never as markup.
  udp_log_label_->setTextFormat(Qt::PlainText);
  auto* udp_layout = new QVBoxLayout(group_box3);
  udp_layout->addWidget(udp_log_label_);
  auto* log_layout = new QVBoxLayout(group_box1);
  log_layout->addWidget(virtual_log_tree_, 1);
  log_layout->addWidget(group_box3);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(panel1);
  layout->addWidget(group_box2);
  layout->addWidget(group_box1, 1);

  timer1_ = new QTimer(this);
  timer1_->setObjectName("Timer1");
  // setInterval takes milliseconds as an int.
  timer1_->setInterval(static_cast<int>(kBeaconInterval.count()));

  error_report_ = new ErrorReport(this);
  connect(button1_, &QPushButton::clicked, this, &TMainForm::Button1Click);
  connect(button2_, &QPushButton::clicked, this, &TMainForm::Button2Click);
  connect(button3_, &QPushButton::clicked, this, &TMainForm::Button3Click);
  connect(timer1_, &QTimer::timeout, this, &TMainForm::Timer1Timer);
}

void TMainForm::FormCreate() {
  TVirtualLogTree* view = virtual_log_tree_;
  // The relay is attached before the start-up, so every line the start-up logs after its first is
  // queued for the view. The lambda captures the view, not this.
  relay_ = &LogRelay::Instance();
  relay_->Attach([view](const std::string& line) { view->Log(line, TLogLevel::llInfo, {}); });
  StartUpOptions options;
  options.settings_path = settings_path_;
  options.sink = relay_->Sink();
  // "Application Start" is written synchronously on this thread, so it precedes every relayed
  // line.
  options.first_line = [view](std::string_view line) {
    view->Log(std::string(line), TLogLevel::llInfo, {});
  };
  try {
    startup_ = RunHeadlessStartUp(options);
  } catch (const std::exception& error) {
    error_report_->Report(QString::fromUtf8(error.what()));
  }
  // A gateway runs for months: the view keeps the newest lines only (0 keeps every line).
  view->Entries().SetMaximumLines(startup_.settings.MaximumLines);
}

void TMainForm::AddLogLine(std::string_view text) { relay_->AddLogLine(text); }

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent also fires when a minimized window is restored; the flag keeps a later show from
  // resetting a column width the operator changed.
  if (!shown_once_) {
    shown_once_ = true;
    FormShow();
  }
}

void TMainForm::FormShow() { virtual_log_tree_->header()->resizeSection(0, 200); }

void TMainForm::Button1Click() {
  // The disabled button blocks a second lookup. The previous thread has already queued its finish,
  // which re-enables the button, so this join only waits for that thread to return.
  button1_->setEnabled(false);
  if (test_database_.joinable()) test_database_.join();
  test_database_ = std::thread([this] {
    std::string version;
    std::string failure;
    try {
      QueryValue value;
      GetMyQueryValue("select version() as cc", value);
      version = QueryValueText(value);
    } catch (const std::exception& error) {
      failure = error.what();
      // An empty what() is replaced, because an empty failure means success below.
      if (failure.empty()) failure = "The database lookup failed.";
    } catch (...) {
      failure = "The database lookup failed for an unknown reason.";
    }
    // The relay may be called from any thread, so the version line is logged from here.
    if (failure.empty()) AddLogLine("MySQL version : " + version);
    // The failure is copied into the queued call, and the widgets are touched only on the window
    // thread.
    QMetaObject::invokeMethod(
        this,
        [this, failure] {
          if (!failure.empty()) error_report_->Report(FromUtf8(failure));
          button1_->setEnabled(true);
          emit TestDatabaseFinished();
        },
        Qt::QueuedConnection);
  });
}

void TMainForm::Button3Click() {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(settings_path_.string())));
}

void TMainForm::Button2Click() {
  // The listener is deactivated before the address changes; the new text is used exactly as typed.
  id_udp_server1_->Deactivate();
  id_udp_server1_->SetBindAddress(force_bind_address_edit_->text().toStdString());
  try {
    id_udp_server1_->Activate();
  } catch (const std::exception& error) {
    error_report_->Report(QString::fromUtf8(error.what()));
  }
}

void TMainForm::Timer1Timer() {
  try {
    id_udp_server1_->SendBeacon(broadcast_address_);
  } catch (const std::exception& error) {
    error_report_->Report(QString::fromUtf8(error.what()));
  }
}

void TMainForm::IdUDPServer1UDPRead(std::string_view datagram, const std::string& sender) {
  try {
    // Runs on the listener thread. localtime_r fills the caller's struct, unlike localtime, which
    // returns a shared static buffer.
    const std::time_t now = std::time(nullptr);
    std::tm local_time{};
    localtime_r(&now, &local_time);
    // The label text is built here, off the window thread; only setText waits for it.
    const QString text = FromUtf8(UdpLogLabelText(datagram, sender, local_time));
    // Queued, never waited for: the window thread may itself be waiting for this thread to end.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
          udp_log_label_->setText(text);
          emit UDPLogLabelChanged(text);
        },
        Qt::QueuedConnection);
  } catch (...) {
    // The label keeps its text; nothing is reported.
  }
}

}  // namespace zem
