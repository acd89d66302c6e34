/*
 * Holds an INI text as a list of lines, each with its own content and line ending, so Text()
 * rebuilds untouched lines byte for byte. ParseLine classifies each line once, as a section
 * header, a key with the offset of its value, or anything else. Find and WriteString work on those
 * kinds: a section's keys are the key lines after its first matching header, up to the next
 * header, with names matched without regard to case. WriteString either edits a value in place,
 * adds a key after the section's last key, or appends a new section. Save skips writing when the
 * text equals what Load read from the same path.
 */
#include "console/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/ascii.h"

namespace zem {
namespace {

// The mark is set aside and put back by Text, so the first line's header or key is parsed without
// it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The blanks that the profile functions strip around names and values.
constexpr std::string_view kBlanks = " \t\r\v\f";

// A text made only of blanks gives an empty view. Otherwise blanks are cut at both ends: "  a b
// \t" gives "a b".
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Both ends must hold the same quote character, so "'x\"" does not count. "\"\"" does count and
// reads as an empty value.
bool EnclosedInQuotes(std::string_view text) {
  return text.size() >= 2 && IsQuote(text.front()) && text.back() == text.front();
}

std::string ErrorText(int error_number) { return std::strerror(error_number); }

// Closes the descriptor on every path out of Save.
class FileDescriptor {
 public:
  // Takes ownership of fd; a negative value means there is nothing to close.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result: a failed close can mean the data never reached the disk.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

// Splits on '\n' and moves a '\r' before it into the line's end. The last line gets an empty end
// when the text lacks a final newline: "a\r\nb" gives "a" with "\r\n" and "b" with "". A text
// ending in '\n' adds no extra empty line.
IniFile::IniFile(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    byte_order_mark_ = kByteOrderMark;
    text.remove_prefix(kByteOrderMark.size());
  }
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines_.push_back(ParseLine(std::string(text), ""));
      break;
    }
    std::string_view content = text.substr(0, newline);
    std::string end = "\n";
    if (content.ends_with('\r')) {
      content.remove_suffix(1);
      end = "\r\n";
    }
    lines_.push_back(ParseLine(std::string(content), std::move(end)));
    text.remove_prefix(newline + 1);
  }
}

// Open errors other than a missing file or folder throw IniFileError with the system's message.
IniFile IniFile::Load(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    IniFile empty;
    // A missing file reads as empty; so does one whose folder is missing or is not a folder,
    // which the profile functions treat alike.
    if (error == ENOENT || error == ENOTDIR) {
      empty.loaded_path_ = path;
      return empty;
    }
    throw IniFileError("Unable to read " + path.string(), ErrorText(error));
  }
  FileDescriptor file(fd);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      throw IniFileError("Unable to read " + path.string(), ErrorText(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  IniFile ini(text);
  ini.loaded_path_ = path;
  // The raw bytes, byte order mark included, are kept so Save can tell whether anything changed.
  ini.loaded_text_ = std::move(text);
  return ini;
}

// A header needs a '[' first and a ']' later, and its name lies between them up to the last ']':
// "[ DB ]" gives "DB", and "[a]b]" gives "a]b". A '[' without a ']' is left as an other line.
IniFile::Line IniFile::ParseLine(std::string content, std::string end) {
  Line line;
  line.content = std::move(content);
  line.end = std::move(end);
  const std::string_view trimmed = Trim(line.content);
  if (trimmed.starts_with('[')) {
    const auto close = trimmed.rfind(']');
    if (close != std::string_view::npos) {
      line.kind = LineKind::kSection;
      line.name = Trim(trimmed.substr(1, close - 1));
    }
    return line;
  }
  // Lines starting with ';' are comments. Lines with no '=', or with nothing but blanks before it,
  // stay other lines too.
  if (trimmed.starts_with(';')) return line;
  const auto equals = line.content.find('=');
  if (equals == std::string::npos) return line;
  const std::string_view name = Trim(std::string_view(line.content).substr(0, equals));
  if (name.empty()) return line;
  line.kind = LineKind::kKey;
  line.name = name;
  // value_at points at the first non-blank after '='. For "Port =   " it is the content's size, so
  // the value is empty.
  const auto value_at = line.content.find_first_not_of(kBlanks, equals + 1);
  line.value_at = value_at == std::string::npos ? line.content.size() : value_at;
  return line;
}

// Trailing blanks are cut and one matching pair of quotes is removed: Name = "  a " reads as two
// spaces, 'a' and a space.
std::string IniFile::ValueOf(const Line& line) {
  std::string_view value = Trim(std::string_view(line.content).substr(line.value_at));
  if (EnclosedInQuotes(value)) value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Only the first matching header is found. Keys under a later header with the same name are
// therefore never read or changed.
std::optional<std::size_t> IniFile::FindSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == LineKind::kSection && EqualsIgnoringCase(lines_[i].name, section)) {
      return i;
    }
  }
  return std::nullopt;
}

// Returns lines_.size() for the last section. Lines that failed to parse as headers do not end a
// section.
std::size_t IniFile::SectionEnd(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != LineKind::kSection) ++i;
  return i;
}

// The first matching key wins. Key lines before any header belong to no section and cannot be
// found.
std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  const auto header = FindSection(section);
  if (!header) return std::nullopt;
  const std::size_t end = SectionEnd(*header);
  for (std::size_t i = *header + 1; i < end; ++i) {
    if (lines_[i].kind == LineKind::kKey && EqualsIgnoringCase(lines_[i].name, key)) {
      return ValueOf(lines_[i]);
    }
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  auto value = Find(section, key);
  return value ? *std::move(value) : std::string(fallback);
}

// The first non-empty ending in the file is used, so new lines in a CRLF file also end in "\r\n".
// An empty or single-line file gets "\n".
std::string IniFile::NewLineEnd() const {
  for (const Line& line : lines_) {
    if (!line.end.empty()) return line.end;
  }
  return "\n";
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument(
        "A settings value cannot hold a line break: the file keeps one "
        "key per line.");
  }
  // A name must be non-empty, have no blanks at either end, and contain none of the given
  // characters. A key must also not start with '[' or ';', which ParseLine would read as a header
  // or a comment.
  const auto readable_name = [](std::string_view name, std::string_view forbidden) {
    return !name.empty() && Trim(name) == name && name.find_first_of(forbidden) == name.npos;
  };
  if (!readable_name(section, "]\r\n") || !readable_name(key, "=\r\n") || key.starts_with('[') ||
      key.starts_with(';')) {
    throw std::invalid_argument("Section \"" + std::string(section) + "\" and key \"" +
                                std::string(key) +
                                "\" cannot be written so that they read back as the same names.");
  }
  // Blanks at either end would be stripped, and a pair of quotes around the value removed, when
  // the value is read back; inside quotes both survive.
  std::string written(value);
  // For example, " a" is written as "\" a\"", and 'x' with its quotes as "\"'x'\"", so each reads
  // back unchanged.
  if (Trim(value) != value || EnclosedInQuotes(value)) written = "\"" + written + "\"";

  const std::string line_end = NewLineEnd();
  auto header = FindSection(section);
  if (!header) {
    if (!lines_.empty()) {
      // The old last line gets an ending first; otherwise the new header would be joined onto it.
      if (lines_.back().end.empty()) lines_.back().end = line_end;
      // A blank line between the last section and the new one, as an operator would write it.
      if (!Trim(lines_.back().content).empty()) lines_.push_back(ParseLine("", line_end));
    }
    lines_.push_back(ParseLine("[" + std::string(section) + "]", line_end));
    lines_.push_back(ParseLine(std::string(key) + "=" + written, line_end));
    return;
  }

  // A new key goes after the section's last key line, or right after the header when the section
  // has none. Blank and comment lines that trail the section stay below it.
  const std::size_t end = SectionEnd(*header);
  std::size_t insert_after = *header;
  for (std::size_t i = *header + 1; i < end; ++i) {
    Line& line = lines_[i];
    if (line.kind != LineKind::kKey) continue;
    if (EqualsIgnoringCase(line.name, key)) {
      // The value is compared with the read-back form, so an equivalent line with other quoting or
      // spacing is kept untouched.
      if (ValueOf(line) == value) return;  // already reads as value: the line stays as it is
      // The name, the '=' and the blanks before the value are kept; everything from value_at
      // onward is replaced.
      line.content = line.content.substr(0, line.value_at) + written;
      return;
    }
    insert_after = i;
  }
  // If the line it follows has no ending (the file's last line), one is added so the new line does
  // not join it.
  if (lines_[insert_after].end.empty()) lines_[insert_after].end = line_end;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_after) + 1,
                ParseLine(std::string(key) + "=" + written, line_end));
}

std::string IniFile::Text() const {
  std::string text = byte_order_mark_;
  for (const Line& line : lines_) {
    text += line.content;
    text += line.end;
  }
  return text;
}

// An existing file is opened without truncation and rewritten in place, so its permissions and
// identity stay. Only a newly created file gets mode 0600.
void IniFile::Save(const std::filesystem::path& path) const {
  const auto fail = [&path](int error_number) {
    throw IniFileError("Unable to write to " + path.string(), ErrorText(error_number));
  };
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL: the mode below applies only to a file made here, never to one that appeared since.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    created = fd >= 0;
  }
  if (fd < 0) fail(errno);
  FileDescriptor file(fd);
  // The umask can only take permissions away, but say 0600 explicitly all the same.
  if (created && ::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) fail(errno);

  const std::string text = Text();
  // The file is still opened first, so an unwritable path fails even when the content is
  // unchanged.
  if (!created && loaded_path_ == path && text == loaded_text_) return;

  std::size_t written = 0;
  // pwrite may write less than asked, so the loop continues from the offset already written.
  while (written < text.size()) {
    const ssize_t n = ::pwrite(file.get(), text.data() + written, text.size() - written,
                               static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Cuts off any old bytes beyond the new text when the file shrinks.
  if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) fail(errno);
  // Flushes the data to disk before the close result is checked.
  if (::fsync(file.get()) != 0) fail(errno);
  if (file.Close() != 0) fail(errno);
}

}  // namespace zem
