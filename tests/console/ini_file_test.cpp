// The settings file's reading rules, the in-place write-back and the file on disk.
#include "console/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace zem {
namespace {

// Section and key names match without regard to letter case or surrounding blanks. Only the first
// section of a name is searched, and only the first key of a name counts. A value loses its outer
// blanks, then one pair of matching quotes, single or double. A UTF-8 byte order mark and CR LF
// line ends are skipped.
TEST(IniFile, ReadsSectionsKeysAndValuesAsTheProfileFunctionsDo) {
  struct Case {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    // nullopt means the key is absent, which differs from an empty value: "PASSWORD=" gives "".
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain key", "[DB]\nPORT=3306\n", "DB", "PORT", "3306"},
      {"letter case of section and key", "[db]\nport=1\n", "DB", "PORT", "1"},
      {"mixed case asked", "[DB]\nIP_ADDRESS=h\n", "Db", "ip_address", "h"},
      {"blanks around names and values", "  [ DB ]  \n \tPORT  = \t1 2  \n", "DB", "PORT", "1 2"},
      {"double quotes keep inner blanks", "[DB]\nPASSWORD=\"  x \"\n", "DB", "PASSWORD", "  x "},
      {"single quotes", "[DB]\nPASSWORD='a b'\n", "DB", "PASSWORD", "a b"},
      {"quotes that do not pair stay", "[DB]\nPASSWORD=\"a'\n", "DB", "PASSWORD", "\"a'"},
      {"one quote stays", "[DB]\nPASSWORD=\"\n", "DB", "PASSWORD", "\""},
      {"quote inside stays", "[DB]\nPASSWORD=a\"b\n", "DB", "PASSWORD", "a\"b"},
      {"empty value is empty, not the default", "[DB]\nPASSWORD=\n", "DB", "PASSWORD", ""},
      {"value holding =", "[DB]\nPASSWORD=a=b\n", "DB", "PASSWORD", "a=b"},
      {"missing key", "[DB]\nPORT=1\n", "DB", "DATABASE", std::nullopt},
      {"missing section", "[Other]\nPORT=1\n", "DB", "PORT", std::nullopt},
      {"empty file", "", "DB", "PORT", std::nullopt},
      {"key before any section", "PORT=1\n[DB]\n", "DB", "PORT", std::nullopt},
      {"key of another section", "[A]\nPORT=1\n[DB]\nX=2\n", "DB", "PORT", std::nullopt},
      {"first of two keys", "[DB]\nPORT=1\nport=2\n", "DB", "PORT", "1"},
      {"only the first of two sections", "[DB]\nA=1\n[db]\nPORT=2\n", "DB", "PORT", std::nullopt},
      {"commented-out key", "[DB]\n;PORT=1\n", "DB", "PORT", std::nullopt},
      {"line without =", "[DB]\nPORT\n", "DB", "PORT", std::nullopt},
      {"section name is not a prefix", "[DB2]\nPORT=1\n", "DB", "PORT", std::nullopt},
      {"text after the ]", "[DB] ; the database\nPORT=1\n", "DB", "PORT", "1"},
      {"CR LF line ends", "[DB]\r\nPORT=1\r\nDATABASE=kel\r\n", "DB", "PORT", "1"},
      {"last line without line end", "[DB]\nPORT=7", "DB", "PORT", "7"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[DB]\nPORT=1\n", "DB", "PORT", "1"},
      {"Thai text in UTF-8", "[DB]\nDATABASE=\xE0\xB8\x81\n", "DB", "DATABASE", "\xE0\xB8\x81"},
  };
  for (const Case& c : cases) {
    const IniFile file(c.text);
    EXPECT_EQ(file.Find(c.section, c.key), c.expected) << c.name;
    // ReadString returns the fallback only when Find gives nullopt. An empty value is returned as
    // it is, not replaced by "default".
    EXPECT_EQ(file.ReadString(c.section, c.key, "default"), c.expected.value_or("default"))
        << c.name;
    // Text hands back the exact bytes given, so reading never normalises line ends, blanks or the
    // byte order mark.
    EXPECT_EQ(file.Text(), c.text) << c.name << ": reading changes nothing";
  }
}

// WriteString changes only the value of an existing key line, keeping the blanks around "=" and
// the key's own spelling. A missing key goes after the section's last key, or straight after its
// header if it has none. A missing section goes at the end, after a blank line. New lines copy the
// file's line end.
TEST(IniFile, WritesKeysInPlaceAndKeepsEveryOtherByte) {
  struct Write {
    const char* section;
    const char* key;
    std::string value;
  };
  struct Case {
    const char* name;
    std::string before;
    std::vector<Write> writes;
    std::string after;
  };
  const Case cases[] = {
      {"new file: section and keys in the order written",
       "",
       {{"DB", "IP_ADDRESS", "127.0.0.1"}, {"DB", "DATABASE", "kel"}, {"DB", "PASSWORD", ""}},
       "[DB]\nIP_ADDRESS=127.0.0.1\nDATABASE=kel\nPASSWORD=\n"},
      {"a changed key is replaced where it stands; comments, blanks and sections stay",
       "; ZEM gateway\n\n[Gateway]\nPort=211\n\n[DB]\n; the server\nPORT = abc\n"
       "IP_ADDRESS=127.0.0.21\n\n[Other]\nK = V \n",
       {{"DB", "PORT", "3306"}},
       "; ZEM gateway\n\n[Gateway]\nPort=211\n\n[DB]\n; the server\nPORT = 3306\n"
       "IP_ADDRESS=127.0.0.21\n\n[Other]\nK = V \n"},
      {"key order of the file is kept; missing keys follow the last key of the section",
       "[DB]\nPORT=1\nUSERNAME=u\n\n[Gateway]\nPort=211\n",
       {{"DB", "IP_ADDRESS", "h"}, {"DB", "USERNAME", "u"}, {"DB", "PORT", "2"}},
       "[DB]\nPORT=2\nUSERNAME=u\nIP_ADDRESS=h\n\n[Gateway]\nPort=211\n"},
      {"a value that already reads as written leaves the line as it is",
       "[DB]\n  password = \"secret\"   \nport=03306\n",
       {{"DB", "PASSWORD", "secret"}, {"DB", "PORT", "3306"}},
       "[DB]\n  password = \"secret\"   \nport=3306\n"},
      {"CR LF file: new lines end in CR LF too",
       "[Gateway]\r\nPort=211\r\n[DB]\r\nPORT=x\r\n",
       {{"DB", "PORT", "3306"}, {"DB", "USERNAME", "root"}, {"Extra", "K", "v"}},
       "[Gateway]\r\nPort=211\r\n[DB]\r\nPORT=3306\r\nUSERNAME=root\r\n\r\n[Extra]\r\nK=v\r\n"},
      {"missing section goes at the end after a blank line",
       "[Gateway]\nPort=211\n",
       {{"DB", "PORT", "3306"}},
       "[Gateway]\nPort=211\n\n[DB]\nPORT=3306\n"},
      {"last line without line end gets one before anything is added",
       "[DB]\nPORT=1",
       {{"DB", "DATABASE", "kel"}},
       "[DB]\nPORT=1\nDATABASE=kel\n"},
      {"empty section: the key goes right after its header",
       "[DB]\n\n; notes\n[Gateway]\n",
       {{"DB", "PORT", "3306"}},
       "[DB]\nPORT=3306\n\n; notes\n[Gateway]\n"},
      {"the first of two sections is written",
       "[DB]\nA=1\n[DB]\nPORT=1\n",
       {{"DB", "PORT", "2"}},
       "[DB]\nA=1\nPORT=2\n[DB]\nPORT=1\n"},
      {"byte order mark stays",
       "\xEF\xBB\xBF[DB]\nPORT=1\n",
       {{"DB", "PORT", "2"}},
       "\xEF\xBB\xBF[DB]\nPORT=2\n"},
      {"values that would not read back are quoted",
       "[DB]\nPASSWORD=x\n",
       {{"DB", "PASSWORD", " lead"}, {"DB", "USERNAME", "'q'"}, {"DB", "DATABASE", "a\"b"}},
       "[DB]\nPASSWORD=\" lead\"\nUSERNAME=\"'q'\"\nDATABASE=a\"b\n"},
  };
  // Each case starts from its own copy of the text, so the writes of one case never reach another.
  for (const Case& c : cases) {
    IniFile file(c.before);
    for (const Write& w : c.writes) {
      file.WriteString(w.section, w.key, w.value);
      // Each write must read back through Find at once, before the next write is made.
      EXPECT_EQ(file.Find(w.section, w.key), w.value) << c.name << ": reads back " << w.key;
    }
    // The whole text is compared, so a stray blank or line end anywhere fails the case.
    EXPECT_EQ(file.Text(), c.after) << c.name;
  }
}

// Every refused write is one that Find could not return unchanged. A line break would split the
// line, and an empty key, a key containing "=", a leading blank or ";", or a "]" in the section
// would be read differently. Each is refused with std::invalid_argument.
TEST(IniFile, RefusesWhatCouldNotBeReadBack) {
  IniFile file("[DB]\nPORT=1\n");
  EXPECT_THROW(file.WriteString("DB", "PORT", "1\n2"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("DB", "PORT", "1\r"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("DB", "", "1"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("DB", "A=B", "1"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("DB", " PORT", "1"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("DB", ";PORT", "1"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("D]B", "PORT", "1"), std::invalid_argument);
  // The text is checked after all seven throws, so no refused write may leave part of its change
  // behind.
  EXPECT_EQ(file.Text(), "[DB]\nPORT=1\n") << "a refused write changes nothing";
}

// Load gives empty text for a file that does not exist, and Save then creates the file with
// permission bits 0600.
TEST(IniFile, AMissingFileReadsEmptyAndIsCreatedWithMode0600) {
  test::ScratchFolder folder;
  const auto path = folder / "zem-gateway.ini";
  // Mode 0600 must not depend on the umask of whoever starts the gateway.
  const mode_t old_umask = umask(0);
  IniFile file = IniFile::Load(path);
  EXPECT_EQ(file.Text(), "");
  file.WriteString("DB", "PASSWORD", "secret");
  file.Save(path);
  umask(old_umask);
  EXPECT_EQ(test::ReadWholeFile(path), "[DB]\nPASSWORD=secret\n");
  EXPECT_EQ(test::PermissionBits(path), 0600u);
}

TEST(IniFile, AnExistingFileIsRewrittenInPlaceKeepingItsMode) {
  test::ScratchFolder folder;
  const auto path = folder / "gateway.ini";
  test::WriteWholeFile(path, "[DB]\r\nPORT=abc\r\n; note\r\nEXTRA=1\r\n");
  // 0640 differs from the 0600 given to new files, so a Save that reset the mode would be caught.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  IniFile file = IniFile::Load(path);
  file.WriteString("DB", "PORT", "3306");
  file.Save(path);
  EXPECT_EQ(test::ReadWholeFile(path), "[DB]\r\nPORT=3306\r\n; note\r\nEXTRA=1\r\n");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The same inode means the file's own contents were overwritten, not replaced by a new file
  // renamed over it.
  EXPECT_EQ(after.st_ino, before.st_ino) << "same file, not a replacement";
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "the operator's mode stays";

  // A shorter text leaves nothing of the longer one behind.
  IniFile shorter = IniFile::Load(path);
  shorter.WriteString("DB", "PORT", "1");
  shorter.Save(path);
  EXPECT_EQ(test::ReadWholeFile(path), "[DB]\r\nPORT=1\r\n; note\r\nEXTRA=1\r\n");
}

// what() names the operation and the path; reason() gives the operating system's message for the
// error, here for writing below a plain file and for reading a directory.
TEST(IniFile, FilesThatCannotBeUsedThrowWithThePath) {
  test::ScratchFolder folder;
  test::WriteWholeFile(folder / "plain-file", "not a folder");
  const auto below_a_file = folder / "plain-file" / "gateway.ini";

  // A folder on the way that is a file reads as a missing file ...
  IniFile file = IniFile::Load(below_a_file);
  EXPECT_EQ(file.Text(), "");
  file.WriteString("DB", "PORT", "3306");
  // ... and cannot be written.
  try {
    file.Save(below_a_file);
    // FAIL is reached only if Save returned without throwing.
    FAIL() << "saved below a file";
  } catch (const IniFileError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to write to " + below_a_file.string());
    EXPECT_EQ(error.reason(), "Not a directory");
  }

  // A folder where the file should be cannot be read (and is therefore never written).
  std::filesystem::create_directory(folder / "folder.ini");
  try {
    IniFile::Load(folder / "folder.ini");
    FAIL() << "read a folder";
  } catch (const IniFileError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to read " + (folder / "folder.ini").string());
    EXPECT_EQ(error.reason(), "Is a directory");
  }
}

}  // namespace
}  // namespace zem
