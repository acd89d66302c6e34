// The operator's window on the offscreen platform, against the real test database: its
// components, the start-up lines, "Test DB" (also while a request holds GlobalQueryLock), the
// log relay from other threads, and a picture of the whole window.
#include "console/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_tree_view.h"
#include "query/request_gate.h"
#include "support/gateway_process.h"
#include "support/qt_application.h"
#include "support/scratch_folder.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The log view's texts (column 1), oldest first.
std::vector<std::string> LogTexts(const TMainForm& form) {
  std::vector<std::string> texts;
  const LogEntryModel& entries = form.VirtualLogTree()->Entries();
  for (std::size_t row = 0; row < entries.Count(); ++row) {
    texts.push_back(entries.Entry(row).LogText);
  }
  return texts;
}

bool Logged(const TMainForm& form, const std::string& prefix) {
  for (const std::string& text : LogTexts(form)) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// A window whose settings file points at the test server (or at nothing, for a database that
// cannot be reached).
class MainWindowTest : public test::WithApplication, public ::testing::Test {
 protected:
  std::unique_ptr<TMainForm> MakeForm(const std::string& extra_gateway_settings = "") {
    const auto path = test::WriteGatewaySettings(folder, {.database = server.database,
                                                          .gateway_port = test::FreeLoopbackPort(),
                                                          .user = "zem",
                                                          .password = "window-test-password",
                                                          .gateway_extra = extra_gateway_settings});
    return std::make_unique<TMainForm>(path);
  }

  test::ScratchFolder folder;
  test::ServerAddress server = test::TestServerFromEnvironment();
};

TEST_F(MainWindowTest, ComponentsHaveTheirCaptionsAndInitialTexts) {
  auto form = MakeForm();
  EXPECT_EQ(form->windowTitle().toStdString(), "ZEM Datasnap Gateway for Mobile Application");
  EXPECT_EQ(form->size(), QSize(842, 563));
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"Panel1Caption", "ZEM Datasnap Gateway for Mobile Application"},
      {"Button3", "Connection"},
      {"Button1", "Test DB"},
      {"GroupBox2", "Option"},
      {"Label1", "Force udp bind address"},
      {"ForceBindAddressEdit", "0.0.0.0"},
      {"Button2", "Restart"},
      {"GroupBox1", "Log"},
      {"GroupBox3", "UDP Log"},
      {"UDPLogLabel", "---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QObject* component = form->findChild<QObject*>(c.name);
    ASSERT_NE(component, nullptr);
    QString text;
    if (auto* button = qobject_cast<QPushButton*>(component)) text = button->text();
    if (auto* label = qobject_cast<QLabel*>(component)) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(component)) text = edit->text();
    if (auto* box = qobject_cast<QGroupBox*>(component)) text = box->title();
    EXPECT_EQ(text.toStdString(), c.text);
  }
  EXPECT_EQ(form->findChild<QWidget*>("Panel1")->height(), 41);
  EXPECT_EQ(form->findChild<QWidget*>("ForceBindAddressEdit")->width(), 100);
  TVirtualLogTree* view = form->findChild<TVirtualLogTree*>("VirtualLogTree");
  ASSERT_EQ(view, form->VirtualLogTree());
  EXPECT_EQ(view->model()->headerData(0, Qt::Horizontal).toString().toStdString(), "Date");
  EXPECT_EQ(view->model()->headerData(1, Qt::Horizontal).toString().toStdString(), "Log");

  form->show();
  EXPECT_EQ(view->columnWidth(0), 200);
}

TEST_F(MainWindowTest, ApplicationStartComesFirstThenTheStartUpLines) {
  auto form = MakeForm();
  // Before the event loop runs, only the line written straight into the view is there.
  EXPECT_THAT(LogTexts(*form), ElementsAre("Application Start"));
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Test success : "); }))
      << ::testing::PrintToString(LogTexts(*form));
  const std::vector<std::string> texts = LogTexts(*form);
  EXPECT_THAT(
      texts,
      ElementsAre("Application Start",
                  "MySQL : " + server.host + ":" + server.database + ":" + server.user,
                  "Test connection to : " + server.host + "/" + server.database + "@" + server.user,
                  StartsWith("Test success : ")));
  for (const std::string& text : texts) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(server.password)));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("window-test-password")));
  }
  // Every entry carries the time it was shown.
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  EXPECT_TRUE(std::regex_match(form->VirtualLogTree()->Entries().GetCellText(0, 0), stamp));
}

TEST_F(MainWindowTest, TestDbLogsTheVersionAndKeepsTheWindowAnsweringWhileTheLockIsHeld) {
  auto form = MakeForm();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Test success : "); }))
      << ::testing::PrintToString(LogTexts(*form));
  auto* button = form->findChild<QPushButton*>("Button1");
  QSignalSpy finished(form.get(), &TMainForm::TestDatabaseFinished);

  // A client request holds GlobalQueryLock: the lookup waits, the window does not.
  std::unique_lock lock(GlobalQueryLock());
  button->click();
  EXPECT_FALSE(button->isEnabled());
  form->AddLogLine("while the lookup waits");
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "while the lookup waits"); }));
  EXPECT_FALSE(Logged(*form, "MySQL version : "));
  lock.unlock();

  ASSERT_TRUE(test::ProcessEventsUntil([&] { return finished.count() == 1; }));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(form->errors().OpenReports(), 0);
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "MySQL version : "); }));
  const std::string version = LogTexts(*form).back();
  EXPECT_THAT(version, ::testing::MatchesRegex("MySQL version : [0-9]+\\.[0-9]+\\.[0-9]+.*"));
}

TEST_F(MainWindowTest, ALastingTestDbFailureIsReportedOnceWhileItsReportIsOpen) {
  auto form = MakeForm();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Test success : "); }))
      << ::testing::PrintToString(LogTexts(*form));
  auto* button = form->findChild<QPushButton*>("Button1");
  QSignalSpy finished(form.get(), &TMainForm::TestDatabaseFinished);
  // The shared connection now points at a port where nothing listens: each lookup fails alike.
  const ConnectionSettingsRecord good = ConnectionSettings();
  ConnectionSettingsRecord settings = good;
  settings.Port = test::FreeLoopbackPort();
  test::UseConnectionSettings(settings);
  // The shared connection outlives the window: later tests of this process get the good one back.
  struct Restore {
    const ConnectionSettingsRecord& good;
    ~Restore() { test::UseConnectionSettings(good); }
  } restore{good};
  for (int click = 1; click <= 2; ++click) {
    button->click();
    ASSERT_TRUE(test::ProcessEventsUntil([&] { return finished.count() == click; }, 60s));
  }
  EXPECT_EQ(form->errors().OpenReports(), 1);
  EXPECT_FALSE(Logged(*form, "MySQL version : "));
}

// A flood of 100,000 lines from another thread: every line appears, in order. The view keeps the
// newest 100,000 ([Console] MaximumLines), so the start-up lines make way for the flood.
TEST_F(MainWindowTest, AFloodOfLinesFromAnotherThreadAllAppearInOrder) {
  auto form = MakeForm();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Test success : "); }))
      << ::testing::PrintToString(LogTexts(*form));
  constexpr int kLines = 100000;
  const std::string last = "flood line " + std::to_string(kLines - 1);
  std::thread flood([] {
    for (int i = 0; i < kLines; ++i) LogInfo("flood line " + std::to_string(i));
    LogInfo("");  // adds nothing
  });
  const LogEntryModel& entries = form->VirtualLogTree()->Entries();
  const bool all_shown = test::ProcessEventsUntil(
      [&] { return entries.Count() > 0 && entries.Entry(entries.Count() - 1).LogText == last; },
      120s);
  flood.join();
  ASSERT_TRUE(all_shown);
  QApplication::processEvents();
  ASSERT_EQ(entries.Count(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(entries.Entry(static_cast<std::size_t>(i)).LogText,
              "flood line " + std::to_string(i));
  }
}

TEST_F(MainWindowTest, TheWindowKeepsAtMostConsoleMaximumLines) {
  // [Console] MaximumLines sits in a section of its own after [Gateway].
  auto form = MakeForm("\n[Console]\nMaximumLines=50\n");
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Test success : "); }))
      << ::testing::PrintToString(LogTexts(*form));
  for (int i = 0; i < 200; ++i) form->AddLogLine("line " + std::to_string(i));
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "line 199"); }));
  EXPECT_EQ(form->VirtualLogTree()->Entries().Count(), 50u);
  EXPECT_EQ(LogTexts(*form).front(), "line 150");
}

// Stands in for the desktop's handler of files: records what the window asks it to open.
class OpenedFiles : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE void Open(const QUrl& url) { urls.push_back(url); }
  std::vector<QUrl> urls;
};

TEST_F(MainWindowTest, ConnectionOpensTheSettingsFileWithTheDesktopsHandler) {
  auto form = MakeForm();
  OpenedFiles opened;
  QDesktopServices::setUrlHandler("file", &opened, "Open");
  form->findChild<QPushButton*>("Button3")->click();
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(opened.urls.size(), 1u);
  EXPECT_EQ(opened.urls[0].toLocalFile().toStdString(), (folder / "zem-gateway.ini").string());
}

TEST_F(MainWindowTest, TheWholeWindowRendersWithThaiText) {
  auto form = MakeForm();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Test success : "); }))
      << ::testing::PrintToString(LogTexts(*form));
  form->AddLogLine("Kelto_GetDataSet:SELECT * FROM patient WHERE name = 'สมชาย ใจดี'");
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return Logged(*form, "Kelto_GetDataSet:"); }));
  form->show();
  QApplication::processEvents();
  const QImage picture = form->grab().toImage();
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.size(), QSize(842, 563));
  // Not blank: many pixels differ from the background's colour.
  const QRgb background = picture.pixel(picture.width() - 2, picture.height() - 2);
  int different = 0;
  for (int y = 0; y < picture.height(); y += 2) {
    for (int x = 0; x < picture.width(); x += 2) different += picture.pixel(x, y) != background;
  }
  EXPECT_GT(different, 2000);
  if (const char* out = std::getenv("ZEM_WINDOW_PICTURE")) picture.save(out);
}

}  // namespace
}  // namespace zem

#include "main_window_test.moc"
