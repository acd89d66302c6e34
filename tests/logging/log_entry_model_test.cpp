/*
 * Tests LogEntryModel by calling Log, its setters and its read-outs directly. A RecordingObserver
 * captures the order of notifications, and Texts reads back the stored lines. Each test builds a
 * fresh model, so settings such as maximum lines, shown levels, auto colours and the date column
 * start from their defaults. kSomeTime fixes the timestamp so dates and saved text can be compared
 * byte for byte. Tests that format dates use ScopedTimeZone so local time is seven hours ahead of
 * UTC whatever the host's zone.
 */
#include "logging/log_entry_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "logging/log_level.h"

namespace zem {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Short names for the five levels; their ordinals are llNone 0, llError 1, llInfo 2, llWarning 3
// and llDebug 4, as the bit and level-number checks below bear out.
constexpr TLogLevel kError = TLogLevel::llError;
constexpr TLogLevel kInfo = TLogLevel::llInfo;
constexpr TLogLevel kWarning = TLogLevel::llWarning;
constexpr TLogLevel kDebug = TLogLevel::llDebug;
constexpr TLogLevel kNone = TLogLevel::llNone;

// 2024-01-02 03:04:05.006 UTC.
constexpr LogTimestamp kSomeTime{sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + 6ms};

// Sets the process's time zone for one test and puts the former one back.
class ScopedTimeZone {
 public:
  // The old TZ is copied into a std::string before setenv, because the string getenv returns may
  // be overwritten by setenv; tzset makes the C library reread TZ so later local-time conversions
  // use the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A TZ that was unset on entry is unset again rather than given a value, and tzset runs again so
  // the restored zone holds for whatever runs next.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset on entry, otherwise its former value.
  std::optional<std::string> old_;
};

// Records the model's notifications, and whatever the test's handlers add, in order.
class RecordingObserver : public LogEntryObserver {
 public:
  // Each notification is stored as a string with its argument, so a test can compare the whole
  // sequence in one EXPECT_EQ, including lines its own handlers push into the same vector.
  void BeginAppend(std::size_t row) override { events.push_back("BeginAppend " + Str(row)); }
  void EndAppend() override { events.push_back("EndAppend"); }
  void BeginRemoveOldest(std::size_t count) override {
    events.push_back("BeginRemoveOldest " + Str(count));
  }
  void EndRemoveOldest() override { events.push_back("EndRemoveOldest"); }
  void LogLevelsChanged() override { events.push_back("LogLevelsChanged"); }

  std::vector<std::string> events;

 private:
  static std::string Str(std::size_t n) { return std::to_string(n); }
};

// Reads every stored entry's text in row order, hidden entries included, since Count and Entry
// span all rows whatever levels are shown.
std::vector<std::string> Texts(const LogEntryModel& model) {
  std::vector<std::string> texts;
  for (std::size_t row = 0; row < model.Count(); ++row) texts.push_back(model.Entry(row).LogText);
  return texts;
}

TEST(TLogLevels, HoldsTheLevelOfOrdinalNInBitN) {
  static_assert(sizeof(TLogLevel) == 1);
  static_assert(static_cast<int>(TLogLevel::llDebug) == 4);
  // Ordinal n sets bit n: llNone 0 gives 0x01 and llDebug 4 gives 0x10, and the default set of
  // error, info, warning and debug is 0x02 + 0x04 + 0x08 + 0x10 = 0x1E, which leaves llNone out.
  EXPECT_EQ(TLogLevels{kNone}.Bits(), 0x01);
  EXPECT_EQ(TLogLevels{kDebug}.Bits(), 0x10);
  EXPECT_EQ(kDefaultLogLevels.Bits(), 0x1E);
  EXPECT_FALSE(kDefaultLogLevels.Contains(kNone));
  // Bits beyond the five levels play no part: 0xFF compares equal to the set of all five.
  EXPECT_EQ(TLogLevels::FromBits(0xFF), TLogLevels({kNone, kError, kInfo, kWarning, kDebug}));
  // Worked example: 0x1E without info (0x04) is 0x1A, and adding llNone (0x01) gives 0x1B; the
  // calls chain on the temporary built from kDefaultLogLevels.
  EXPECT_EQ(TLogLevels(kDefaultLogLevels).Exclude(kInfo).Include(kNone).Bits(), 0x1B);
}

TEST(LogEntryModel, LogRunsOnLogAppendsRunsOnAfterLogThenTrims) {
  LogEntryModel model;
  RecordingObserver observer;
  model.SetObserver(&observer);
  // Two rows at most, so the third Log must drop the oldest row, and the event list shows that
  // this trimming comes after OnAfterLog.
  model.SetMaximumLines(2);
  // The handler's text is stored after control-character removal: OnLog comes first.
  model.SetOnLog([&](std::string& text, bool& cancel, TLogLevel level) {
    // cancel arrives false, so no " cancelled" appears in the expected events.
    observer.events.push_back("OnLog " + text + " level " + std::to_string(int(level)) +
                              (cancel ? " cancelled" : ""));
    text += "\t!";
  });
  // OnAfterLog reads the model in the middle of Log. It sees the new row as the last one and, on
  // the third call, three rows, because trimming to the maximum has not happened yet.
  model.SetOnAfterLog([&] {
    observer.events.push_back("OnAfterLog " + std::to_string(model.Count()) + " rows, last " +
                              model.Entry(model.Count() - 1).LogText);
  });

  const LogResult results[] = {model.Log("one", kInfo, kSomeTime),
                               model.Log("two", kError, kSomeTime),
                               model.Log("three", kDebug, kSomeTime)};

  EXPECT_EQ(observer.events, (std::vector<std::string>{
                                 "OnLog one level 2",
                                 "BeginAppend 0",
                                 "EndAppend",
                                 "OnAfterLog 1 rows, last one !",
                                 "OnLog two level 1",
                                 "BeginAppend 1",
                                 "EndAppend",
                                 "OnAfterLog 2 rows, last two !",
                                 "OnLog three level 4",
                                 "BeginAppend 2",
                                 "EndAppend",
                                 "OnAfterLog 3 rows, last three !",
                                 "BeginRemoveOldest 1",
                                 "EndRemoveOldest",
                             }));
  // The oldest entry, "one !", is gone, and the tab the handler appended was stored as a space.
  EXPECT_EQ(Texts(model), (std::vector<std::string>{"two !", "three !"}));
  EXPECT_EQ(model.Entry(1).LogLevel, kDebug);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(results[k].added) << k;
    // removed_oldest counts only the rows this call dropped: 0, 0, then 1 when the third entry
    // makes 3 rows against a maximum of 2.
    EXPECT_EQ(results[k].removed_oldest, k == 2 ? 1u : 0u) << k;
    // With no focus query set, every added entry asks to scroll to the last row.
    EXPECT_TRUE(results[k].scroll_to_last) << k;
  }
}

TEST(LogEntryModel, ACancelledEntryIsNotAddedAndNothingIsTrimmedOrScrolled) {
  LogEntryModel model;
  for (const char* text : {"a", "b", "c"}) model.Log(text, kInfo, kSomeTime);
  RecordingObserver observer;
  model.SetObserver(&observer);
  // Lowering the maximum to 1 below the current 3 rows trims nothing by itself: the observer,
  // attached first, records no events.
  model.SetMaximumLines(1);
  model.SetOnLog([](std::string&, bool& cancel, TLogLevel) { cancel = true; });
  bool after_log_called = false;
  model.SetOnAfterLog([&] { after_log_called = true; });

  // The handler cancels, so Log neither appends, calls OnAfterLog nor applies the lower maximum,
  // and the three old rows remain.
  const LogResult result = model.Log("d", kInfo, kSomeTime);

  EXPECT_FALSE(result.added);
  EXPECT_EQ(result.removed_oldest, 0u);
  EXPECT_FALSE(result.scroll_to_last);
  EXPECT_FALSE(after_log_called);
  EXPECT_TRUE(observer.events.empty());
  EXPECT_EQ(Texts(model), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LogEntryModel, TimeStampZeroIsTheCurrentTimeAndAnyOtherIsKeptExactly) {
  LogEntryModel model;
  const auto before = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  // A default LogTimestamp, the clock's zero, asks for the current time. The bounds are floored to
  // milliseconds, so a stamp taken within the same millisecond still falls between them.
  model.Log("now", kInfo, LogTimestamp{});
  const auto after = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  model.Log("given", kInfo, kSomeTime);

  EXPECT_GE(model.Entry(0).Timestamp, before);
  EXPECT_LE(model.Entry(0).Timestamp, after);
  EXPECT_EQ(model.Entry(1).Timestamp, kSomeTime);
}

TEST(LogEntryModel, EntriesOfLevelsNotShownStayHiddenInTheListUntilTheirLevelIsShown) {
  LogEntryModel model;
  RecordingObserver observer;
  model.SetObserver(&observer);
  // With only errors shown, the debug entry is still stored at row 0 and counted, but reported as
  // not visible.
  model.SetLogLevels({kError});
  model.Log("debug", kDebug, kSomeTime);
  model.Log("error", kError, kSomeTime);
  model.SetShowDateColumn(false);

  ASSERT_EQ(model.Count(), 2u);
  EXPECT_FALSE(model.IsVisible(0));
  EXPECT_TRUE(model.IsVisible(1));
  std::vector<std::string> saved;
  // Saving ignores visibility, so both rows come out, and without dates since the date column is
  // off.
  model.SaveToStrings(saved);
  EXPECT_EQ(saved, (std::vector<std::string>{"debug", "error"}));

  // Showing more levels unhides rows in place rather than adding them again. Each SetLogLevels
  // call notifies LogLevelsChanged, so it is both the first and the last event.
  model.SetLogLevels(kDefaultLogLevels);
  EXPECT_TRUE(model.IsVisible(0));
  EXPECT_TRUE(model.IsVisible(1));
  EXPECT_EQ(model.Entry(0).LogText, "debug");
  EXPECT_EQ(observer.events.front(), "LogLevelsChanged");
  EXPECT_EQ(observer.events.back(), "LogLevelsChanged");
}

TEST(LogEntryModel, MaximumLinesKeepsTheNewestEntriesHiddenOnesCounted) {
  struct Case {
    int maximum_lines;
    std::vector<std::string> kept;
    std::vector<std::size_t> removed;  // per Log call
  };
  // Trace for maximum 3: a, b and c fit, d makes four rows and drops a, and e drops b, leaving c,
  // d, e. Hidden debug rows count toward the maximum, and a maximum of 0 or below sets no limit.
  const Case cases[] = {
      {3, {"c", "d", "e"}, {0, 0, 0, 1, 1}},
      {1, {"e"}, {0, 1, 1, 1, 1}},
      {5, {"a", "b", "c", "d", "e"}, {0, 0, 0, 0, 0}},
      {0, {"a", "b", "c", "d", "e"}, {0, 0, 0, 0, 0}},
      {-1, {"a", "b", "c", "d", "e"}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    LogEntryModel model;
    model.SetLogLevels({kInfo});
    model.SetMaximumLines(c.maximum_lines);
    std::vector<std::size_t> removed;
    // The first two entries are hidden.
    for (auto [text, level] :
         {std::pair{"a", kDebug}, {"b", kDebug}, {"c", kInfo}, {"d", kInfo}, {"e", kInfo}}) {
      removed.push_back(model.Log(text, level, kSomeTime).removed_oldest);
    }
    EXPECT_EQ(Texts(model), c.kept) << "MaximumLines " << c.maximum_lines;
    EXPECT_EQ(removed, c.removed) << "MaximumLines " << c.maximum_lines;
  }
}

TEST(LogEntryModel, StoresTheTextWithoutControlCharactersAndInItsLevelsColour) {
  struct Case {
    bool remove_control_characters;
    bool auto_colours;
    TLogLevel level;
    const char* text;
    const char* stored;
  };
  // Control characters, DEL 0x7f included, become spaces while non-ASCII text is kept. With auto
  // colours, each level's text is wrapped in its colour tag except llNone, and the last case shows
  // that removal happens before wrapping.
  const Case cases[] = {
      {true, false, kInfo, "a\tb\nc", "a b c"},
      {false, false, kInfo, "a\tb\nc", "a\tb\nc"},
      {true, false, kInfo, "ก\x7f", "ก "},
      {false, true, kError, "x", "<font-color=clRed>x</font-color>"},
      {false, true, kInfo, "x", "<font-color=clBlack>x</font-color>"},
      {false, true, kWarning, "x", "<font-color=clBlue>x</font-color>"},
      {false, true, kDebug, "x", "<font-color=clGreen>x</font-color>"},
      {false, true, kNone, "x", "x"},
      {true, true, kWarning, "a\tb", "<font-color=clBlue>a b</font-color>"},
  };
  for (const Case& c : cases) {
    LogEntryModel model;
    model.SetRemoveControlCharacters(c.remove_control_characters);
    model.SetAutoLogLevelColours(c.auto_colours);
    model.Log(c.text, c.level, kSomeTime);
    EXPECT_EQ(model.Entry(0).LogText, c.stored) << c.stored;
  }
}

TEST(LogEntryModel, CellTextsAreTheLocalDateWithMillisecondsAndTheStoredText) {
  // TZ "ICT-7" puts local time seven hours ahead of UTC, so 03:04:05.006 UTC reads as
  // 10:04:05.006.
  const ScopedTimeZone bangkok("ICT-7");
  LogEntryModel model;
  model.SetAutoLogLevelColours(true);
  model.Log("x", kWarning, kSomeTime);
  // Half a second before the epoch: 23:59:59.500 UTC plus seven hours gives 06:59:59.500 on the
  // epoch's first day, checking that a time before the epoch keeps its seconds and milliseconds.
  model.Log("y", kInfo,
            LogTimestamp{sys_days{std::chrono::year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms});

  struct Case {
    std::size_t row;
    int column;
    const char* text;
  };
  // Column -1 reads like column 0, the local date. Column 1 is the stored text with its colour
  // tag, and any further column is empty.
  const Case cases[] = {
      {0, -1, "2024-01-02 10:04:05.006"},          {0, 0, "2024-01-02 10:04:05.006"},
      {0, 1, "<font-color=clBlue>x</font-color>"}, {0, 2, ""},
      {1, 0, "1970-01-01 06:59:59.500"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.GetCellText(c.row, c.column), c.text) << c.row << ", " << c.column;
  }
}

TEST(LogEntryModel, SavedLinesFollowShowDateColumnAndHTMLSupport) {
  const ScopedTimeZone bangkok("ICT-7");
  struct Case {
    bool show_date_column;
    bool html_support;
    const char* text;
  };
  // HTML support strips the tags, so "<br>" vanishes instead of breaking the line. Without it, the
  // stored mark-up is written as is, including the colour tags that auto colours added. Each line
  // starts with the date and a tab only when the date column is shown, and every line ends in
  // CRLF.
  const Case cases[] = {
      {true, true,
       "2024-01-02 10:04:05.006\twarning\r\n"
       "2024-01-02 10:04:05.006\ta b\r\n"},
      {false, true, "warning\r\na b\r\n"},
      {false, false,
       "<font-color=clBlue>warning</font-color>\r\n<font-color=clGreen>a<br> b</font-color>\r\n"},
      {true, false,
       "2024-01-02 10:04:05.006\t<font-color=clBlue>warning</font-color>\r\n"
       "2024-01-02 10:04:05.006\t<font-color=clGreen>a<br> b</font-color>\r\n"},
  };
  for (const Case& c : cases) {
    LogEntryModel model;
    model.SetAutoLogLevelColours(true);
    model.SetLogLevels({kWarning});
    model.Log("warning", kWarning, kSomeTime);
    model.Log("a<br>\nb", kDebug, kSomeTime);  // hidden, saved all the same
    model.SetShowDateColumn(c.show_date_column);
    model.SetHTMLSupport(c.html_support);

    EXPECT_EQ(model.SaveToText(), c.text)
        << "ShowDateColumn " << c.show_date_column << ", HTMLSupport " << c.html_support;
    // SaveToStrings appends rather than replaces: "kept" must stay first, and the added lines must
    // join to the same text SaveToText gives.
    std::vector<std::string> lines{"kept"};
    model.SaveToStrings(lines);
    std::string joined;
    for (std::size_t k = 1; k < lines.size(); ++k) joined += lines[k] + "\r\n";
    EXPECT_EQ(lines.front(), "kept");
    EXPECT_EQ(joined, c.text) << "ShowDateColumn " << c.show_date_column << ", HTMLSupport "
                              << c.html_support;
  }
}

TEST(LogEntryModel, ScrollsToTheLastEntryUnlessTheFocusedEntryIsNotTheLast) {
  struct Case {
    const char* what;
    bool auto_scroll;
    ViewFocus focus;
    std::size_t rows_before;
    bool scroll;
  };
  // The focused row is compared with the last row before the new one is appended, so with two old
  // rows, focus on row 1 still scrolls. Focus with no current row blocks scrolling unless the list
  // is empty, and AutoScroll off never scrolls.
  const Case cases[] = {
      {"no focus", true, {false, 0}, 2, true},
      {"no focus, AutoScroll off", false, {false, 1}, 2, false},
      {"focus on the last row", true, {true, 1}, 2, true},
      {"focus on the last row, AutoScroll off", false, {true, 1}, 2, false},
      {"focus on an earlier row", true, {true, 0}, 2, false},
      {"focus, no row focused", true, {true, std::nullopt}, 2, false},
      {"focus, empty list, no row focused", true, {true, std::nullopt}, 0, true},
  };
  for (const Case& c : cases) {
    LogEntryModel model;
    for (std::size_t k = 0; k < c.rows_before; ++k) model.Log("old", kInfo, kSomeTime);
    model.SetAutoScroll(c.auto_scroll);
    // The query is asked during Log, so each case's ViewFocus, a focus flag and an optional row,
    // decides that call.
    model.SetFocusQuery([&] { return c.focus; });
    EXPECT_EQ(model.Log("new", kInfo, kSomeTime).scroll_to_last, c.scroll) << c.what;
  }
}

TEST(LogEntryModel, ImageIndexIsByLevelInTheImageColumn) {
  struct Case {
    bool show_images;
    bool show_date_column;
    int column;
    std::optional<int> index;  // for the llError row; llWarning gives index - 2
  };
  // The image sits in column 0, or -1, when the date column shows, and in column 1 when it is
  // hidden. Other columns, or images turned off, give no index. llError maps to 3 and llWarning to
  // 1.
  const Case cases[] = {
      {true, true, 0, 3},
      {true, true, -1, 3},
      {true, true, 1, std::nullopt},
      {true, false, 1, 3},
      {true, false, 0, std::nullopt},
      {false, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    LogEntryModel model;
    model.SetShowImages(c.show_images);
    model.SetShowDateColumn(c.show_date_column);
    model.Log("e", kError, kSomeTime);
    model.Log("w", kWarning, kSomeTime);
    EXPECT_EQ(model.GetImageIndex(0, c.column), c.index) << c.column;
    EXPECT_EQ(model.GetImageIndex(1, c.column), c.index ? std::optional(*c.index - 2) : c.index)
        << c.column;
  }
  // The remaining mapping is llInfo 2, llDebug 0 and llNone 4.
  EXPECT_EQ(LogLevelImageIndex(kInfo), 2);
  EXPECT_EQ(LogLevelImageIndex(kDebug), 0);
  EXPECT_EQ(LogLevelImageIndex(kNone), 4);
}

TEST(LogEntryModel, SaveToFileCreatesOrReplacesTheFileAndNamesItWhenItFails) {
  test::ScratchFolder folder;
  LogEntryModel model;
  model.SetShowDateColumn(false);
  // Tags are stripped on save with the default settings, and the text is written as UTF-8 bytes.
  model.Log("<b>ชื่อ</b> ok", kInfo, kSomeTime);
  const std::string expected = "ชื่อ ok\r\n";  // no byte-order mark

  model.SaveToFile(folder / "new.txt");
  EXPECT_EQ(test::ReadWholeFile(folder / "new.txt"), expected);

  // An existing, longer file checks that saving truncates: none of its 100 "x" bytes may remain.
  test::WriteWholeFile(folder / "old.txt", std::string(100, 'x'));
  model.SaveToFile(folder / "old.txt");
  EXPECT_EQ(test::ReadWholeFile(folder / "old.txt"), expected);

  // A path inside a folder that does not exist must throw LogSaveError, with a message that names
  // the path and gives the system's reason.
  const std::filesystem::path missing = folder / "no-such-folder" / "log.txt";
  try {
    model.SaveToFile(missing);
    ADD_FAILURE() << "no exception";
  } catch (const LogSaveError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The log cannot be saved to \"" + missing.string() +
                  "\": No such file or directory. Choose a file in a folder that exists and "
                  "that you may write to.");
  }
}

}  // namespace
}  // namespace zem
