// IniFile: the gateway's settings file, in the Windows INI form, read the way the Windows profile
// functions read it and written back in place.
//
// Form: "[Section]" lines open a section; "Key=Value" lines inside a section are its keys. Every
// other line (comments starting with ";", blank lines, keys before the first section, lines
// without "=") is kept as it is and never read.
//
// Reading rules:
// - section and key names compare without regard to the letter case of a to z ("[db]" is the
//   section "DB", "port" the key "PORT"); blanks around names are ignored;
// - of several sections with one name only the first is read, and within it the first key of a
//   name ("PORT" twice: the first wins);
// - a value is the text after the first "=", without the blanks around it; a value enclosed in a
//   pair of double or of single quotes loses the pair (so "  x " keeps its blanks);
// - a missing file, section or key gives the caller's default; "KEY=" gives the empty text;
// - a UTF-8 byte order mark at the start of the file is skipped (and kept on writing).
//
// Writing (WriteString) works on the lines in memory and changes only what it must: a key that
// exists gets its new value where it stands (its name, the blanks before the value and the line
// end stay); a key whose value already reads as the new one is not touched at all; a missing key
// goes after the last key of the section; a missing section goes at the end of the file. Every
// other byte of the file stays as it was. New lines end like the file's first line (CR LF or
// LF; LF in a new file). Save writes the result to disk.
//
// Not thread-safe: one IniFile per use; the settings are read and written at start-up only.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

// The file cannot be read or written. what() is the operator's message ("Unable to write to
// PATH"); reason() is what the system said (such as "Read-only file system").
class IniFileError : public std::runtime_error {
 public:
  IniFileError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class IniFile {
 public:
  // An empty file, as a path that does not exist reads.
  IniFile() = default;
  // A file with these bytes.
  explicit IniFile(std::string_view text);

  // Reads the file at path. A path that does not exist (also when a folder on the way does not)
  // reads as an empty file: that is no error, the caller's defaults apply. Throws IniFileError
  // "Unable to read PATH" when the file exists but cannot be read (no permission, a folder):
  // writing such a file back would destroy what it holds.
  static IniFile Load(const std::filesystem::path& path);

  // The value of key in section by the reading rules, or nullopt when either is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // Find, or fallback when missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

  // Sets key in section to value, in place (see the header comment). A value with blanks at
  // either end, or one enclosed in a matching pair of quotes, is written inside double quotes so
  // that it reads back unchanged. Throws std::invalid_argument for a value holding a line break,
  // and for a section or key name that could not be read back (empty, with "]", "=" or a line
  // break, or with blanks at either end).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

  // The whole file as it now stands.
  std::string Text() const;

  // Writes Text() to path. The file is opened for writing even when nothing changed, so an
  // unwritable file is noticed at start-up, but its bytes are rewritten only when they differ
  // (in place, same inode, owner and mode). A file that does not exist yet is created with mode
  // 0600: it holds passwords. Throws IniFileError "Unable to write to PATH" when the file cannot
  // be opened for writing, written or closed.
  void Save(const std::filesystem::path& path) const;

 private:
  enum class LineKind { kOther, kSection, kKey };
  struct Line {
    std::string content;  // without the line end
    std::string end;      // "\r\n", "\n", or "" for a last line without one
    LineKind kind = LineKind::kOther;
    std::string name;          // section or key name, trimmed
    std::size_t value_at = 0;  // kKey: where the value starts in content (after "=" and blanks)
  };

  static Line ParseLine(std::string content, std::string end);
  static std::string ValueOf(const Line& line);
  // Index of the first section header named section, or nullopt.
  std::optional<std::size_t> FindSection(std::string_view section) const;
  // Index of the line just past the section that starts at header.
  std::size_t SectionEnd(std::size_t header) const;
  std::string NewLineEnd() const;

  std::string byte_order_mark_;
  std::vector<Line> lines_;
  // What the file at loaded_path_ held when read: Save does not rewrite it unchanged.
  std::optional<std::filesystem::path> loaded_path_;
  std::string loaded_text_;
};

}  // namespace zem
