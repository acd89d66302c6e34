// The log view's widget on the offscreen platform: columns, hidden rows, the mark-up as drawn,
// the log column's growing width, scrolling, and the context menu's save and copy.
#include "logging/log_tree_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <stdexcept>

#include "logging/markup_painter.h"
#include "support/qt_application.h"
#include "support/scratch_folder.h"

namespace zem {
namespace {

// Noon UTC; the date column shows it in the process's local zone, so the tests read dates back
// through GetCellText instead of spelling them out.
constexpr LogTimestamp kNoon{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} +
                             std::chrono::hours{12}};

// test::WithApplication is the first base, so it is constructed before the view member, and a Qt
// widget needs the application object to exist first.
class LogTreeViewTest : public test::WithApplication, public ::testing::Test {
 protected:
  LogTreeViewTest() { view.resize(600, 300); }
  TVirtualLogTree view;
};

TEST_F(LogTreeViewTest, SetupColumnsNeedsAWidthForEachName) {
  EXPECT_EQ(view.model()->columnCount(), 2);
  EXPECT_EQ(view.columnWidth(0), 170);
  // A width list shorter than the name list throws std::invalid_argument after the columns are
  // already cleared, so the model is left with none.
  try {
    view.SetupColumns({"Date", "Log"}, {170});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Number of column names must match thenumber of column widths.");
  }
  EXPECT_EQ(view.model()->columnCount(), 0);
  // A width of zero is accepted; only the two counts must match.
  view.SetupColumns({"Date", "Log"}, {170, 0});
  EXPECT_EQ(view.model()->columnCount(), 2);
}

TEST_F(LogTreeViewTest, LevelsHideRowsInPlaceAndTheDateColumnHides) {
  // Rows of levels not shown stay in the model at their index and are hidden, so row 1 is still
  // the debug entry after all levels are shown.
  view.SetLogLevels({TLogLevel::llError});
  view.Log("error", TLogLevel::llError, kNoon);
  view.Log("debug", TLogLevel::llDebug, kNoon);
  view.Log("error again", TLogLevel::llError, kNoon);
  EXPECT_FALSE(view.isRowHidden(0, {}));
  EXPECT_TRUE(view.isRowHidden(1, {}));
  view.SetLogLevels(kDefaultLogLevels);
  for (int row = 0; row < 3; ++row) EXPECT_FALSE(view.isRowHidden(row, {})) << row;
  EXPECT_EQ(view.model()->index(1, 1).data().toString().toStdString(), "debug");

  // The date column is hidden and shown rather than removed, so column 1 stays the log column.
  view.SetShowDateColumn(false);
  EXPECT_TRUE(view.isColumnHidden(0));
  view.SetShowDateColumn(true);
  EXPECT_FALSE(view.isColumnHidden(0));
}

TEST_F(LogTreeViewTest, NewEntriesScrollIntoViewUnlessTheOperatorFocusedAnEarlierRow) {
  view.show();
  // Zero timestamps take the current time. Layout and scrolling happen in the event loop, so the
  // test waits for the bar to reach its end.
  for (int i = 0; i < 200; ++i) view.Log("line " + std::to_string(i), TLogLevel::llInfo, {});
  QScrollBar* bar = view.verticalScrollBar();
  ASSERT_TRUE(test::ProcessEventsUntil(
      [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));

  // The operator reads an earlier row: new entries leave the list where it is.
  view.activateWindow();
  // The view must really hold focus, with row 3 current, for Log to treat an earlier row as being
  // read.
  view.setFocus();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return view.hasFocus(); }));
  view.setCurrentIndex(view.model()->index(3, 0));
  bar->setValue(0);
  for (int i = 0; i < 50; ++i) view.Log("more " + std::to_string(i), TLogLevel::llInfo, {});
  QApplication::processEvents();
  // No automatic scroll took place: the bar stays at the top after fifty more rows.
  EXPECT_EQ(bar->value(), 0);
}

// Draws text with DrawMarkup into a white image of the given height and returns it.
QImage Draw(const std::string& text, int height, int* width = nullptr) {
  // Fixed 400-pixel width, white background and DejaVu Sans at 10 points, so drawn widths match
  // the QFontMetrics advances computed in the tests; DrawMarkup's return value is passed out as
  // the width.
  QImage image(400, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  QFont font("DejaVu Sans");
  font.setPointSize(10);
  const int drawn = DrawMarkup(QRect(0, 0, 400, height), painter, font, QPalette(), text);
  if (width != nullptr) *width = drawn;
  return image;
}

// Scans every pixel from row from_y down and returns at the first one that passes test.
bool HasPixel(const QImage& image, const std::function<bool(QColor)>& test, int from_y = 0) {
  for (int y = from_y; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (test(image.pixelColor(x, y))) return true;
    }
  }
  return false;
}

TEST(DrawMarkup, WidthsFollowStylesAndTagsDrawNothing) {
  test::TestApplication();
  QFont plain("DejaVu Sans");
  plain.setPointSize(10);
  QFont bold = plain;
  bold.setBold(true);
  QFont big = plain;
  big.setPointSize(14);
  const auto advance = [](const QFont& font, const char* text) {
    return QFontMetrics(font).horizontalAdvance(text);
  };
  struct Case {
    const char* text;
    int width;
  };
  // Tags are case-insensitive and draw nothing, and "a<BR>b" measures as "b" alone, not a and b
  // added. Unknown tags, or a space before ">", change no style. FONT-SIZE takes "$" hexadecimal
  // ($E is 14) and ignores a value that is not a number. A tab draws nothing, and a "<" left open
  // hides the rest.
  const Case cases[] = {
      {"<B>x</B>y", advance(bold, "x") + advance(plain, "y")},
      {"<b>x</b>y", advance(bold, "x") + advance(plain, "y")},
      {"a<BR>b", advance(plain, "b")},
      {"<Q>x<B >y", advance(plain, "xy")},
      {"<FONT-SIZE=14>a</FONT-SIZE>b", advance(big, "a") + advance(plain, "b")},
      {"<FONT-SIZE=$E>a</FONT-SIZE>b", advance(big, "a") + advance(plain, "b")},
      {"<FONT-SIZE=big>a", advance(plain, "a")},
      {"x\ty", advance(plain, "xy")},
      {"x<B", advance(plain, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int width = 0;
    Draw(c.text, 40, &width);
    EXPECT_EQ(width, c.width);
  }
}

TEST(DrawMarkup, ColoursAndASecondLineOnlyWhereTheCellIsTallEnough) {
  test::TestApplication();
  const auto green = [](QColor c) { return c.green() > 150 && c.red() < 100 && c.blue() < 100; };
  const auto red = [](QColor c) { return c.red() > 150 && c.green() < 100 && c.blue() < 100; };
  const auto dark = [](QColor c) { return c.red() < 80 && c.green() < 80 && c.blue() < 80; };
  struct Case {
    const char* text;
    std::function<bool(QColor)> present;
  };
  // Colours come from #RRGGBB, cl names in any case, or integers with red in the lowest byte, so
  // 255 is red. "abc" reads as black and replaces the red, "#gg0000" fails and leaves the red, and
  // a closing tag returns to the dark default.
  const Case cases[] = {
      {"<FONT-COLOR=#00ff00>WWW", green},
      {"<font-color=clRed>WWW", red},
      {"<FONT-COLOR=CLRED>WWW", red},
      {"<FONT-COLOR=255>WWW", red},
      {"<FONT-COLOR=clRed><FONT-COLOR=abc>WWW", dark},
      {"<FONT-COLOR=clRed><FONT-COLOR=#gg0000>WWW", red},
      {"<FONT-COLOR=clRed>a</FONT-COLOR>WWW", dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(HasPixel(Draw(c.text, 40), c.present));
  }
  // "a<BR>b": b drawn on the second line when the cell has room for it.
  const int line = QFontMetrics(QFont("DejaVu Sans", 10)).boundingRect("Ag").height();
  // With three lines of height, dark pixels appear below the first line. At one line plus 2 pixels
  // the second line is not drawn, and the first line is empty, so no dark pixel appears at all.
  EXPECT_TRUE(HasPixel(Draw("<BR>WWW", 3 * line), dark, line + 2));
  EXPECT_FALSE(HasPixel(Draw("<BR>WWW", line + 2), dark));
}

TEST_F(LogTreeViewTest, TheLogColumnGrowsToTheWidestTextDrawnAndNeverShrinks) {
  view.show();
  // The log column's minimum starts at 300 and grows to the widest text drawn; 300 "W"s reach well
  // past 1000.
  EXPECT_EQ(view.LogColumnMinimumWidth(), 300);
  view.Log(std::string(300, 'W'), TLogLevel::llInfo, {});
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return view.LogColumnMinimumWidth() > 1000; }));
  const int wide = view.LogColumnMinimumWidth();
  // The column takes the new minimum width in the event loop, so the test waits for it.
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return view.columnWidth(1) == wide; }));
  view.Log("short", TLogLevel::llInfo, {});
  // A shorter entry and a narrower view must leave both the minimum and the column width where
  // they were.
  view.resize(300, 300);
  QApplication::processEvents();
  EXPECT_EQ(view.LogColumnMinimumWidth(), wide);
  EXPECT_EQ(view.columnWidth(1), wide);
}

TEST_F(LogTreeViewTest, TheMenuSavesAndCopiesEveryEntryWithCrLf) {
  TVirtualLogPopupmenu* menu = view.PopupMenu();
  ASSERT_NE(menu, nullptr);
  // Three items: Save with data 1, a separator with data -1, and Copy with data 2.
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text().toStdString(), "&Save");
  EXPECT_EQ(items[0]->data().toInt(), 1);
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[1]->data().toInt(), -1);
  EXPECT_EQ(items[2]->text().toStdString(), "&Copy");
  EXPECT_EQ(items[2]->data().toInt(), 2);

  view.SetLogLevels({TLogLevel::llInfo});
  view.Log("<B>first</B>", TLogLevel::llInfo, kNoon);
  view.Log("hidden but saved", TLogLevel::llDebug, kNoon);
  const std::string date = view.Entries().GetCellText(0, 0);
  // Hidden entries are copied and saved too. Tags are stripped, and each line starts with the date
  // and a tab and ends in CRLF.
  const std::string expected = date + "\tfirst\r\n" + date + "\thidden but saved\r\n";

  items[2]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), expected);

  test::ScratchFolder folder;
  const std::string chosen = (folder / "saved").string();
  QString title;
  QStringList filters;
  QString suffix;
  // Triggering Save opens a modal dialog whose own event loop runs this zero-delay timer. The
  // timer records the dialog's title, filters and default suffix, then accepts a file named
  // "saved".
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    filters = dialog->nameFilters();
    suffix = dialog->defaultSuffix();
    dialog->selectFile(QString::fromStdString(chosen));
    static_cast<QDialog*>(dialog)->accept();
  });
  items[0]->trigger();
  EXPECT_EQ(title.toStdString(), "Save");
  EXPECT_EQ(filters, (QStringList{"Text files (*.txt)", "All files (*.*)"}));
  EXPECT_EQ(suffix.toStdString(), "txt");
  // The dialog's default suffix adds ".txt" to the chosen name.
  EXPECT_EQ(test::ReadWholeFile(chosen + ".txt"), expected);
}

}  // namespace
}  // namespace zem
