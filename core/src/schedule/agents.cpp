/*
 * Registers a saved job with the system scheduler and takes it off again: a launchd agent on Apple
 * systems, a crontab line elsewhere. The free function install validates the job, asks the
 * installer's check, saves the job file and then has the installer register a command that ends
 * with that file's path. The crontab side reads the whole table as text, swaps the lines tagged
 * for one id and writes the whole table back, with mu_ held throughout. The launchd side writes
 * one property list per id and has launchctl load it.
 */
#include "pagewick_core/schedule/agents.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::schedule {
namespace {

namespace fs = std::filesystem;

// Debian's cron refuses commands of this many bytes or more.
constexpr std::size_t kMaxCronCommandBytes = 1000;
// The space and "#" make the shell read the tag as a comment. crontab_marker encodes spaces in
// ids, so this text cannot occur inside an id, and the last occurrence in a generated line is
// where its tag begins.
constexpr std::string_view kMarkerStart = " # pagewick-job:";

std::string display(const fs::path& p) { return text::chars::to_valid_utf8(p.string()); }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that holds the searched text, as
  // "&amp;" holds "&", is not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A word for the POSIX shell that cron hands the command to: single quotes,
// an embedded quote as '\''. A backslash right before a "%" gets an empty
// quote pair between them, so cron's "\%" rule below cannot pair them.
std::string sh_quote(std::string_view word) {
  std::string out = "'";
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
      // Example: a\%b becomes 'a\''%b' here. cron_escape makes that 'a\''\%b', cron takes the
      // added backslash away again, and the shell joins the two quoted parts to a\%b.
      if (c == '\\' && i + 1 < word.size() && word[i + 1] == '%') out += "''";
    }
  }
  out += "'";
  return out;
}

// cron turns an unescaped "%" into a line break and "\%" into "%"; nothing
// else. The input holds no backslash right before a "%" (sh_quote).
std::string cron_escape(std::string_view command) {
  std::string out;
  for (char c : command) {
    if (c == '%') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Status refuse_line_breaks(std::string_view what, std::string_view text) {
  // Quoting cannot help with these bytes, because cron splits the table into lines before a shell
  // sees the command. The length 3 is given since a view built from the literal alone would stop
  // at its NUL.
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Error::invalid(std::string(what) + " holds a line break or NUL, which a crontab line cannot hold");
  }
  return ok();
}

std::string calendar_line(std::string_view key, unsigned value) {
  return "    <key>" + std::string(key) + "</key><integer>" + std::to_string(value) + "</integer>\n";
}

// The tag of a crontab line: the text after its last marker, if the marker
// ends the line as one word.
std::optional<std::string_view> line_tag(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto at = line.rfind(kMarkerStart);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tag = line.substr(at + kMarkerStart.size());
  // Text after the tag means the line is not taken for a job's: "x # pagewick-job:a b" yields no
  // tag.
  if (tag.empty() || tag.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return tag;
}

// The whole encoded id must match, so job "a" claims neither the line of "ab" nor that of "ba". An
// empty id matches no line, because line_tag gives no value for an empty tag. A carriage return
// before the line feed is tolerated.
bool is_line_of(std::string_view line, std::string_view marker) {
  std::string_view l = line;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l.ends_with(marker) && line_tag(line) == marker.substr(kMarkerStart.size());
}

// Lines with their line feeds, exactly as they stand.
std::vector<std::string_view> split_lines(std::string_view table) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t nl = table.find('\n', start);
    // A last line without a line feed runs to the end of the table. "a\nb" gives "a\n" and "b", so
    // joining the pieces restores the same bytes.
    const std::size_t end = nl == std::string_view::npos ? table.size() : nl + 1;
    lines.push_back(table.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view without_newline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Messages a tool may print while exiting 0 that still mean it failed.
bool reports_failure(std::string_view out, std::string_view err, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (out.find(t) != std::string_view::npos || err.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Prefers the tool's error stream, then its output, and falls back to the exit status when both
// are blank. A missing exit_code is reported as an end by a signal.
std::string failure_text(const platform::RunOutput& out) {
  std::string text = trim(out.err);
  if (text.empty()) text = trim(out.out);
  if (text.empty()) {
    text = out.exit_code ? "exit status " + std::to_string(*out.exit_code) : std::string("ended by a signal");
  }
  return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out(text);
  // The ampersand must go first: done later, it would also hit the entities made by the other
  // steps and turn "&lt;" into "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string launchd_plist(std::string_view label, const std::vector<std::string>& program_arguments,
                          const Frequency& frequency, std::string_view log_path) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "  <key>Label</key><string>" + xml_escape(label) + "</string>\n";
  s += "  <key>ProgramArguments</key>\n";
  s += "  <array>\n";
  for (const auto& arg : program_arguments) s += "    <string>" + xml_escape(arg) + "</string>\n";
  s += "  </array>\n";
  s += "  <key>StartCalendarInterval</key>\n";
  s += "  <dict>\n";
  std::visit(
      [&](const auto& w) {
        using W = std::decay_t<decltype(w)>;
        // launchd takes a calendar key that is left out as "any", so an hourly job writes Minute
        // alone and a daily one Hour and Minute. The remainder folds both numbers for Sunday into
        // one: 7 gives 0, while 3 stays 3.
        if constexpr (std::is_same_v<W, Frequency::Weekly>) s += calendar_line("Weekday", w.weekday % 7);
        if constexpr (!std::is_same_v<W, Frequency::Hourly>) s += calendar_line("Hour", w.hour);
        s += calendar_line("Minute", w.minute);
      },
      frequency.when);
  s += "  </dict>\n";
  s += "  <key>RunAtLoad</key><false/>\n";
  const std::string log = xml_escape(log_path);
  s += "  <key>StandardOutPath</key><string>" + log + "</string>\n";
  s += "  <key>StandardErrorPath</key><string>" + log + "</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

// Encodes the bytes that would break the tag: blanks would end it, "%" and backslash touch cron's
// escape rule, and control bytes could split the line. Each becomes \x and two hex digits, so the
// id "a b" is tagged a\x20b. As the backslash is encoded too, two different ids cannot share a
// marker.
std::string crontab_marker(std::string_view id) {
  std::string out(kMarkerStart);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : id) {
    // A plain char may be negative. Without the cast, bytes from 0x80 up could pass as below 0x20,
    // and the shift could index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '#' || c == '%' || c == '\\' || u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> crontab_line(std::string_view id, const std::vector<std::string>& program_arguments,
                                 const Frequency& frequency, std::string_view log_path) {
  if (program_arguments.empty()) return Error::invalid("no program to schedule");
  for (const auto& arg : program_arguments) PW_TRY_VOID(refuse_line_breaks("a program argument", arg), "");
  PW_TRY_VOID(refuse_line_breaks("the log path", log_path), "");
  // The fields are minute, hour, day of month, month and weekday. Hourly at minute 15 gives "15 *
  // * * *"; weekly on weekday 7 at 6:30 gives "30 6 * * 0".
  const std::string when = std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Frequency::Hourly>) {
          return std::to_string(w.minute) + " * * * *";
        } else if constexpr (std::is_same_v<W, Frequency::Daily>) {
          return std::to_string(w.minute) + " " + std::to_string(w.hour) + " * * *";
        } else {
          return std::to_string(w.minute) + " " + std::to_string(w.hour) + " * * " + std::to_string(w.weekday % 7);
        }
      },
      frequency.when);
  std::string command;
  for (const auto& arg : program_arguments) {
    if (!command.empty()) command.push_back(' ');
    command += sh_quote(arg);
  }
  // The marker stays outside the quotes and at the very end, where the shell skips it and line_tag
  // can find it.
  command += " >>" + sh_quote(log_path) + " 2>&1" + crontab_marker(id);
  // Escaping covers the finished command, log path included. The marker passes through unchanged
  // because crontab_marker leaves no "%" in it, so it still equals the text that is_line_of
  // compares.
  command = cron_escape(command);
  // Measured after quoting and escaping, with redirection and marker but without the time fields:
  // 999 bytes pass, 1000 are refused.
  if (command.size() >= kMaxCronCommandBytes) {
    return Error::invalid("the crontab line of job " + text::chars::to_valid_utf8(id) + " would be " +
                          std::to_string(command.size()) + " bytes long; cron takes commands below 1000 bytes");
  }
  return when + " " + command;
}

// Replaces, adds or removes one job's line and copies the other lines byte for byte. The new line
// takes the place of the job's first one and later duplicates are dropped, so two old lines end up
// as one. Without a line to place, all lines of the job go.
std::string crontab_with_job(std::string_view table, std::string_view id, const std::optional<std::string>& line) {
  const std::string marker = crontab_marker(id);
  std::string out;
  bool placed = false;
  for (std::string_view l : split_lines(table)) {
    if (!is_line_of(without_newline(l), marker)) {
      out += l;
      continue;
    }
    if (line && !placed) {
      out += *line;
      out.push_back('\n');
      placed = true;
    }
  }
  if (line && !placed) {
    // Without this, a last line that lacks its line feed would run together with the new entry.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += *line;
    out.push_back('\n');
  }
  return out;
}

bool crontab_has_job(std::string_view table, std::string_view id) {
  const std::string marker = crontab_marker(id);
  for (std::string_view l : split_lines(table)) {
    if (is_line_of(without_newline(l), marker)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// launchd

Result<fs::path> LaunchdInstaller::plist_path(std::string_view id) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return Error::not_found("no HOME");
  // The path depends on HOME and the id alone, which is how uninstall finds what install wrote.
  return fs::path(home) / "Library" / "LaunchAgents" / (std::string(kLabelPrefix) + std::string(id) + ".plist");
}

Result<std::string> LaunchdInstaller::install(const AgentSpec& spec) {
  PW_TRY(fs::path plist, plist_path(spec.id), "");
  std::error_code ec;
  fs::create_directories(plist.parent_path(), ec);
  if (ec) return Error::io(ec.message());
  {
    std::ofstream out(plist, std::ios::binary | std::ios::trunc);
    out << launchd_plist(std::string(kLabelPrefix) + spec.id, spec.program_arguments, spec.frequency,
                         spec.log_path);
    // Closed by hand so that an error that shows only when the buffer is flushed still reaches the
    // test below. A failed open is caught there too. The file must be complete before launchctl
    // reads it.
    out.close();
    if (!out) return Error::io("writing " + display(plist) + " failed");
  }
  // Dropping a loaded agent first makes a reinstall take effect; whatever
  // it answers does not matter.
  (void)runner_.run({{"launchctl", "unload", plist.string()}, "", kAgentToolTimeout});
  auto loaded = runner_.run({{"launchctl", "load", plist.string()}, "", kAgentToolTimeout});
  if (!loaded.has_value()) return std::move(loaded).error().context("running launchctl");
  if (!loaded->exited_zero() || reports_failure(loaded->out, loaded->err, {"Load failed", "Invalid property list"})) {
    return Error::io("launchctl load failed: " + failure_text(*loaded));
  }
  return "launchd agent " + display(plist) + " (" + spec.frequency.describe() + ")";
}

Status LaunchdInstaller::uninstall(std::string_view id) {
  PW_TRY(fs::path plist, plist_path(id), "");
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and gets removed.
  if (!fs::exists(fs::symlink_status(plist, ec))) return ok();
  (void)runner_.run({{"launchctl", "unload", plist.string()}, "", kAgentToolTimeout});
  // remove returns false without an error when the file vanished in the meantime; that counts as
  // done.
  if (!fs::remove(plist, ec) && ec) return Error::io(ec.message());
  return ok();
}

// ---------------------------------------------------------------------------
// crontab

Result<std::string> CrontabInstaller::read_table() {
  auto listed = runner_.run({{"crontab", "-l"}, "", kAgentToolTimeout});
  if (!listed.has_value()) return std::move(listed).error().context("reading the crontab");
  if (listed->exited_zero()) return std::move(listed->out);
  // A user without a table yet.
  if (listed->err.find("no crontab for") != std::string::npos) return std::string();
  // Other failures must stop the caller: taken for an empty table, they would make the following
  // write replace the user's own entries with this job's line alone.
  return Error::io("crontab -l failed: " + failure_text(*listed)).context("reading the crontab");
}

// "crontab -" replaces the user's whole table with its standard input, so the text passed in must
// hold the unrelated entries as well.
Status CrontabInstaller::write_table(const std::string& table) {
  auto written = runner_.run({{"crontab", "-"}, table, kAgentToolTimeout});
  if (!written.has_value()) return std::move(written).error().context("writing the crontab");
  if (!written->exited_zero() ||
      reports_failure(written->out, written->err, {"errors in crontab file", "can't install"})) {
    return Error::io("crontab - failed: " + failure_text(*written)).context("writing the crontab");
  }
  return ok();
}

Result<std::string> CrontabInstaller::install(const AgentSpec& spec) {
  // Built before any command runs, so a job that is refused leaves the table untouched.
  PW_TRY(std::string line, crontab_line(spec.id, spec.program_arguments, spec.frequency, spec.log_path), "");
  // Held from the read to the write. Otherwise a second install in between would have its line
  // overwritten by this call's older copy of the table.
  std::lock_guard lock(mu_);
  PW_TRY(std::string table, read_table(), "");
  PW_TRY_VOID(write_table(crontab_with_job(table, spec.id, line)), "");
  return "cron job " + text::chars::to_valid_utf8(spec.id) + " (" + spec.frequency.describe() + ")";
}

Status CrontabInstaller::check(const AgentSpec& spec) const {
  // Building the line brings up the same refusals as install, without reading or writing the
  // table.
  PW_TRY(std::string line, crontab_line(spec.id, spec.program_arguments, spec.frequency, spec.log_path), "");
  (void)line;
  return ok();
}

Status CrontabInstaller::uninstall(std::string_view id) {
  std::lock_guard lock(mu_);
  PW_TRY(std::string table, read_table(), "");
  // With no line to remove, the table is not rewritten.
  if (!crontab_has_job(table, id)) return ok();
  PW_TRY_VOID(write_table(crontab_with_job(table, id, std::nullopt)), "");
  return ok();
}

std::unique_ptr<AgentInstaller> system_installer(platform::ProcessRunner& runner) {
#if defined(__APPLE__)
  return std::make_unique<LaunchdInstaller>(runner);
#else
  return std::make_unique<CrontabInstaller>(runner);
#endif
}

// ---------------------------------------------------------------------------

Result<std::string> install(const Job& job, const std::vector<std::string>& program_arguments,
                            AgentInstaller& agents) {
  PW_TRY_VOID(validate_id(job.id), "");
  PW_TRY_VOID(job.frequency.check_ranges(), "");
  if (job.out_dir.empty()) return Error::invalid("the job has no output folder");
  PW_TRY(fs::path path, job_path(job.id), "");
  const fs::path out_dir(job.out_dir);
  AgentSpec spec{job.id, program_arguments, job.frequency, display(out_dir / kLogFileName)};
  // The job file's path goes last, which tells the scheduled program which job to run.
  spec.program_arguments.push_back(display(path));
  // A job its agent would refuse must leave no file: it would list and
  // never run.
  PW_TRY_VOID(agents.check(spec), "");
  // Saved before the agent is registered, so that even an immediate scheduled start finds the
  // file.
  PW_TRY_VOID(save_to(job, path), "");
  std::error_code ec;
  // The log lies in this folder. A shell does not create folders for a redirection, and it would
  // not start the command if the log could not be opened.
  fs::create_directories(out_dir, ec);
  if (ec) return Error::io(ec.message()).context("creating " + display(out_dir));
  return agents.install(spec);
}

// Takes away only the agent. The job file stays, so the job can be installed again.
Status uninstall(std::string_view id, AgentInstaller& agents) {
  PW_TRY_VOID(validate_id(id), "");
  return agents.uninstall(id);
}

Status remove(std::string_view id, AgentInstaller& agents) {
  // The agent goes first: if that fails, the job file is still there, and no agent is left
  // starting a job whose file is gone.
  PW_TRY_VOID(uninstall(id, agents), "");
  PW_TRY(fs::path path, job_path(id), "");
  std::error_code ec;
  // A job without a file ends here with success, so removing the same id twice is no error.
  if (!fs::exists(fs::symlink_status(path, ec))) return ok();
  if (!fs::remove(path, ec) && ec) return Error::io(ec.message());
  return ok();
}

}  // namespace pagewick_core::schedule
