#pragma once
// What cron makes of a crontab line before handing it to /bin/sh -c: the five
// time fields dropped, the first unescaped "%" ending the command, "\%"
// turned into "%", nothing else changed (Debian's cron). Tests run the result
// to see that a line does what it says. Pure function; header-only.

#include <string>
#include <string_view>

namespace pagewick_test {

inline std::string cron_command(std::string_view line) {
  std::string_view rest = line;
  for (int field = 0; field < 5; ++field) rest.remove_prefix(rest.find(' ') + 1);
  std::string out;
  bool escaped = false;
  for (char c : rest) {
    if (escaped) {
      if (c == '%') out.back() = '%';
      else out.push_back(c);
      escaped = false;
      continue;
    }
    if (c == '%') break;
    out.push_back(c);
    if (c == '\\') escaped = true;
  }
  return out;
}

}  // namespace pagewick_test
