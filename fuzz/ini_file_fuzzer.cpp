// Harness for the settings file: IniFile reading any bytes, then a few in-place edits.
//
// Input: the file's bytes, then edits (section, key, value), each name either one of the file's
// own section or key names (so existing keys are edited) or new text.
//
// Properties, after each WriteString:
// - a refused edit (std::invalid_argument) leaves the file's text as it was;
// - the edited key reads back as the value, from the object and from its text read anew;
// - every other section/key pair of the file reads as before;
// - every line of the file except the edited one stays byte for byte (the text before and after
//   the change is common to both), and a byte order mark stays;
// - writing the same value again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/ini_file.h"
#include "fuzz_check.h"
#include "text/ascii.h"

namespace zem {
namespace {

using fuzz::Check;

constexpr std::size_t kMaxNames = 12;
constexpr int kMaxEdits = 6;

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The section names and key names that appear in text, roughly as a person would pick them out;
// the harness only uses them as names to try.
void CollectNames(std::string_view text, std::vector<std::string>& sections,
                  std::vector<std::string>& keys) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = Trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.starts_with('[') && line.find(']') != std::string_view::npos) {
      if (sections.size() < kMaxNames) {
        sections.emplace_back(Trim(line.substr(1, line.rfind(']') - 1)));
      }
    } else if (const auto equals = line.find('='); equals != std::string_view::npos) {
      if (keys.size() < kMaxNames) keys.emplace_back(Trim(line.substr(0, equals)));
    }
  }
}

std::string PickName(FuzzedDataProvider& input, const std::vector<std::string>& names) {
  if (!names.empty() && input.ConsumeBool()) {
    return names[input.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)];
  }
  return input.ConsumeRandomLengthString(16);
}

// Only one line of before changed or lines were added: the differing middle of before holds no
// line feed.
bool OtherLinesKept(std::string_view before, std::string_view after) {
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  return before.substr(prefix, before.size() - prefix - suffix).find('\n') ==
         std::string_view::npos;
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zem;
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(4096);
  IniFile ini(text);
  fuzz::Check(ini.Text() == text, "a file read and not edited has another text");

  std::vector<std::string> sections, keys;
  CollectNames(text, sections, keys);

  for (int edit = 0; edit < kMaxEdits && input.remaining_bytes() > 0; ++edit) {
    const std::string section = PickName(input, sections);
    const std::string key = PickName(input, keys);
    const std::string value = input.ConsumeRandomLengthString(32);
    const std::string before = ini.Text();

    std::vector<std::optional<std::string>> others;
    for (const auto& s : sections) {
      for (const auto& k : keys) others.push_back(ini.Find(s, k));
    }

    try {
      ini.WriteString(section, key, value);
    } catch (const std::invalid_argument&) {
      fuzz::Check(ini.Text() == before, "a refused edit changed the file");
      continue;
    }
    const std::string after = ini.Text();
    fuzz::Check(ini.Find(section, key) == value, "an edited key does not read as its new value");
    const IniFile reread(after);
    fuzz::Check(reread.Text() == after, "an edited file read anew has another text");
    fuzz::Check(reread.Find(section, key) == value,
                "an edited key read anew from the text does not give its new value");
    std::size_t at = 0;
    for (const auto& s : sections) {
      for (const auto& k : keys) {
        const bool edited = EqualsIgnoringCase(s, section) && EqualsIgnoringCase(k, key);
        if (!edited) {
          fuzz::Check(reread.Find(s, k) == others[at], "an edit changed another key's value");
        }
        ++at;
      }
    }
    fuzz::Check(OtherLinesKept(before, after), "an edit changed more than the edited line");
    fuzz::Check(!before.starts_with("\xEF\xBB\xBF") || after.starts_with("\xEF\xBB\xBF"),
                "an edit lost the byte order mark");
    ini.WriteString(section, key, value);
    fuzz::Check(ini.Text() == after, "writing a key's own value again changed the file");
  }
  return 0;
}
