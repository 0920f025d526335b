/*
 * Reads, checks, stores and lists scheduled jobs, one JSON file per job in a per-user folder. Text
 * and ready-made JSON trees go through the same readers, so one table of fields decides what a job
 * may contain. Saving validates the id, since it becomes the file name, and replaces the file
 * through a temporary one. Reading accepts times that are out of range; check_ranges() is the
 * separate step that refuses them.
 */
#include "pagewick_core/schedule.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "pagewick_core/config/json_read.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::schedule {
namespace {

namespace fs = std::filesystem;
using config::json_read::Field;
using config::json_read::Kind;
using config::json_read::Reader;
using config::json_read::View;
using ojson = nlohmann::ordered_json;

// The position is the weekday number, so 0 is Sunday and 6 is Saturday.
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position of a name here is the kind number that read_frequency() uses to index its tables
// and in build, so the orders must agree.
constexpr std::array<std::string_view, 3> kKinds = {"hourly", "daily", "weekly"};
// A job file is a few kilobytes; anything this large is not one.
constexpr std::uintmax_t kMaxJobFileBytes = 16u << 20;

// File names may hold arbitrary bytes, while messages are kept valid UTF-8.
std::string display(const fs::path& p) { return text::chars::to_valid_utf8(p.string()); }

std::string two_digits(unsigned v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

const char* env(const char* name) { return std::getenv(name); }

Error io_error(std::string context, const std::error_code& ec) {
  return Error::io(ec.message()).context(std::move(context));
}

// ---------------------------------------------------------------------------
// Reading

Result<std::uint8_t> read_u8(const Reader& r, View v) {
  // The limit is that of the type, not of the clock: a minute of 75 is read and left for
  // check_ranges() to refuse.
  auto n = r.unsigned_int(v, 255, "u8");
  if (!n.has_value()) return std::move(n).error();
  return static_cast<std::uint8_t>(*n);
}

// Accepts two forms of the same value: an object tagged by "kind", and an array with the kind
// first, such as ["weekly", 1, 9, 30] for Monday at 09:30.
Result<Frequency> read_frequency(const Reader& r, View v) {
  if (v.kind() == Kind::missing) return r.syntax();
  // The fields of each kind, in their written order.
  static constexpr std::array<std::array<std::string_view, 3>, 3> kFields = {{
      {"minute", "", ""},
      {"hour", "minute", ""},
      {"weekday", "hour", "minute"},
  }};
  // These counts keep the loops below away from the empty filler names in kFields.
  static constexpr std::array<std::size_t, 3> kFieldCount = {1, 2, 3};
  // The values in f follow the written order of their kind: f[0] is the minute for hourly, the
  // hour for daily and the weekday for weekly.
  auto build = [](std::size_t kind, const std::array<std::uint8_t, 3>& f) -> Frequency {
    switch (kind) {
      case 0: return Frequency{Frequency::Hourly{f[0]}};
      case 1: return Frequency{Frequency::Daily{f[0], f[1]}};
      default: return Frequency{Frequency::Weekly{f[0], f[1], f[2]}};
    }
  };
  auto kind_of = [&](View tag) -> Result<std::size_t> {
    auto s = r.string(tag);
    if (!s.has_value()) return std::move(s).error();
    const auto it = std::find(kKinds.begin(), kKinds.end(), *s);
    if (it == kKinds.end()) return r.unknown_variant(tag, *s, kKinds);
    return static_cast<std::size_t>(it - kKinds.begin());
  };

  if (v.kind() == Kind::object) {
    const auto members = v.members();
    std::optional<View> tag;
    std::array<std::optional<View>, 3> known;  // weekday, hour, minute
    constexpr std::array<std::string_view, 3> kKnown = {"weekday", "hour", "minute"};
    // This pass just notes where the values are, because "kind" may come after the fields whose
    // meaning depends on it.
    for (const auto& m : members) {
      if (m.key == "kind") {
        if (tag) return r.at_byte(m.key_end - 1, "duplicate field `kind`");
        tag = m.value;
        continue;
      }
      const auto it = std::find(kKnown.begin(), kKnown.end(), m.key);
      if (it == kKnown.end()) {
        // Unknown members are tolerated, but an error met while skipping one still ends the read.
        if (auto st = r.skip(m.value); !st.has_value()) return std::move(st).error();
        continue;
      }
      auto& slot = known[static_cast<std::size_t>(it - kKnown.begin())];
      if (slot) return r.at_byte(m.key_end - 1, "duplicate field `" + std::string(m.key) + "`");
      slot = m.value;
    }
    // Done before the missing-field checks, so that an object that is cut short is not reported as
    // lacking a field.
    if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
    if (!tag) return r.at_close(v, "missing field `kind`");
    auto kind = kind_of(*tag);
    if (!kind.has_value()) return std::move(kind).error();
    std::array<std::uint8_t, 3> values{};
    // Just the fields of the chosen kind are looked at: an hourly object may also carry "hour",
    // and that value is never read.
    for (std::size_t i = 0; i < kFieldCount[*kind]; ++i) {
      const std::string_view key = kFields[*kind][i];
      // Translates from the kind's own order to the order of known. The search cannot fail,
      // because the names in use in kFields also stand in kKnown.
      const auto at = static_cast<std::size_t>(std::find(kKnown.begin(), kKnown.end(), key) - kKnown.begin());
      if (!known[at]) return r.at_close(v, "missing field `" + std::string(key) + "`");
      auto n = read_u8(r, *known[at]);
      if (!n.has_value()) return std::move(n).error();
      values[i] = *n;
    }
    return build(*kind, values);
  }
  if (v.kind() == Kind::array) {
    if (v.size() == 0) return r.invalid_length(v, 0, "a kind and its fields");
    auto kind = kind_of(v.element(0));
    if (!kind.has_value()) return std::move(kind).error();
    const std::size_t want = kFieldCount[*kind];
    std::array<std::uint8_t, 3> values{};
    // Stops at the shorter of the expected and the given length, so a bad value is reported ahead
    // of a wrong length. For ["daily", 9, 30], want is 2 and elements 1 and 2 are read.
    for (std::size_t i = 0; i < want && i + 1 < v.size(); ++i) {
      auto n = read_u8(r, v.element(i + 1));
      if (!n.has_value()) return std::move(n).error();
      values[i] = *n;
    }
    if (v.size() > want + 1) return r.too_long(v, want + 1);
    if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
    if (v.size() < want + 1) {
      // The kind is not counted: ["weekly", 1, 9] reports a length of 2 where 3 elements are
      // wanted.
      return r.invalid_length(v, v.size() - 1,
                              std::to_string(want) + (want == 1 ? " element" : " elements") + " after the kind");
    }
    return build(*kind, values);
  }
  return r.invalid_type(v, "internally tagged enum Frequency");
}

template <typename T>
Status assign(Result<T> value, T& into) {
  // On failure the target keeps its old value and the error is passed on.
  if (!value.has_value()) return std::move(value).error();
  into = std::move(value).value();
  return ok();
}

// The order matters for the array form, where values are matched by position: required fields come
// first and optional ones may be left off the end. The flag marks a required field.
const std::array<Field<Job>, 9> kJobFields = {{
    {"id", true, [](const Reader& r, View v, Job& j) { return assign(r.string(v), j.id); }},
    {"name", true, [](const Reader& r, View v, Job& j) { return assign(r.string(v), j.name); }},
    {"config", true,
     [](const Reader& r, View v, Job& j) { return assign(config::CrawlConfig::read(r, v), j.config); }},
    {"outDir", true, [](const Reader& r, View v, Job& j) { return assign(r.string(v), j.out_dir); }},
    {"frequency", true, [](const Reader& r, View v, Job& j) { return assign(read_frequency(r, v), j.frequency); }},
    {"exports", false,
     [](const Reader& r, View v, Job& j) {
       return assign(r.list<std::string>(v, [&](View e) { return r.string(e); }), j.exports);
     }},
    {"keepLast", false,
     [](const Reader& r, View v, Job& j) -> Status {
       // The limit is the largest 32-bit value, so the cast below loses nothing.
       auto n = r.unsigned_int(v, 4294967295u, "u32");
       if (!n.has_value()) return std::move(n).error();
       j.keep_last = static_cast<std::uint32_t>(*n);
       return ok();
     }},
    {"lastRun", false, [](const Reader& r, View v, Job& j) { return assign(r.optional_string(v), j.last_run); }},
    {"lastError", false,
     [](const Reader& r, View v, Job& j) { return assign(r.optional_string(v), j.last_error); }},
}};
// Must equal the number of entries flagged true in kJobFields, which have to stay at its front.
constexpr std::size_t kRequiredJobFields = 5;

}  // namespace

Result<Job> read_job(const Reader& r, View v) {
  // Arrays that are too short are refused here; longer ones and other kinds of value go on to
  // read_record().
  if (v.kind() == Kind::array && v.size() < kRequiredJobFields) {
    if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
    return r.invalid_length(v, v.size(), "struct Job with at least 5 elements");
  }
  // The array form may leave out the optional trailing values, so the
  // record reader gets no length text.
  return config::json_read::read_record(r, v, kJobFields, "Job", "", Job{});
}

namespace {

// ---------------------------------------------------------------------------
// Writing

ojson frequency_json(const Frequency& f) {
  // An ordered object keeps the order of insertion, so the assignments below fix the order of keys
  // in the file. The names must match those read_frequency() looks for.
  ojson j = ojson::object();
  std::visit(
      [&](const auto& w) {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Frequency::Hourly>) {
          j["kind"] = "hourly";
          j["minute"] = w.minute;
        } else if constexpr (std::is_same_v<W, Frequency::Daily>) {
          j["kind"] = "daily";
          j["hour"] = w.hour;
          j["minute"] = w.minute;
        } else {
          j["kind"] = "weekly";
          j["weekday"] = w.weekday;
          j["hour"] = w.hour;
          j["minute"] = w.minute;
        }
      },
      f.when);
  return j;
}

// An absent text is written as null, so the key is still present in the file.
ojson optional_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

bool has_json_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // The name must have something before the dot, and case counts. A leftover temporary such as
  // ".a.json.Ab12Cd" is skipped, since its last part is the random suffix.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Frequency::describe() const {
  // Weekday 1, hour 9 and minute 5 give "every Monday at 09:05"; an hourly job at minute 5 gives
  // "every hour at :05".
  return std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Hourly>) {
          return "every hour at :" + two_digits(w.minute);
        } else if constexpr (std::is_same_v<W, Daily>) {
          return "daily at " + two_digits(w.hour) + ":" + two_digits(w.minute);
        } else {
          // The remainder keeps the index inside the table for a weekday that was never checked: 8
          // is shown as Monday.
          return "every " + std::string(kDayNames[w.weekday % 7]) + " at " + two_digits(w.hour) + ":" +
                 two_digits(w.minute);
        }
      },
      when);
}

// Tests weekday, then hour, then minute, as far as the kind has them, and reports the first that
// is too large, for instance "hour 24 is out of range 0 to 23". The fields are unsigned, so there
// is no lower bound to test.
Status Frequency::check_ranges() const {
  auto check = [](std::string_view what, unsigned value, unsigned max) -> Status {
    if (value <= max) return ok();
    return Error::invalid(std::string(what) + " " + std::to_string(value) + " is out of range 0 to " +
                          std::to_string(max));
  };
  return std::visit(
      [&](const auto& w) -> Status {
        using W = std::decay_t<decltype(w)>;
        if constexpr (!std::is_same_v<W, Hourly>) {
          if constexpr (std::is_same_v<W, Weekly>) {
            if (auto st = check("weekday", w.weekday, 6); !st.has_value()) return st;
          }
          if (auto st = check("hour", w.hour, 23); !st.has_value()) return st;
        }
        return check("minute", w.minute, 59);
      },
      when);
}

// An id that passes can be used as a single file name inside the jobs folder; job_path() depends
// on that.
Status validate_id(std::string_view id) {
  auto refuse = [&](std::string_view why) {
    // The id may be refused for bad bytes, so it is made valid UTF-8 before it goes into the
    // message.
    return Error::invalid("invalid job id " + config::json_read::quoted(text::chars::to_valid_utf8(id)) + ": " +
                          std::string(why));
  };
  if (id.empty()) return refuse("it is empty");
  // The length counts bytes, not characters: 51 two-byte letters make 102 and are refused.
  if (id.size() > kMaxIdBytes) return refuse("it is longer than 100 bytes");
  if (id.front() == '.') return refuse("it starts with a dot");
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return refuse("it contains a slash or backslash");
  }
  // A leading ".." was caught by the dot test, so this one refuses names such as "a..b".
  if (id.find("..") != std::string_view::npos) return refuse("it contains \"..\"");
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return refuse("it contains a control character");
  }
  if (!text::chars::is_valid_utf8(id)) return refuse("it is not valid UTF-8");
  return ok();
}

Result<fs::path> home_dir() {
  const char* home = env("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  // USERPROFILE is asked only when HOME is not set at all; an empty HOME goes straight to the user
  // database.
  if (home == nullptr) {
    const char* profile = env("USERPROFILE");
    if (profile != nullptr && *profile != '\0') return fs::path(profile);
  }
  // An empty HOME must not put the folder under the working directory.
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return Error::not_found("no home directory");
}

// Creates the folder as a side effect, so even listing jobs for the first time makes it.
Result<fs::path> jobs_dir() {
  fs::path dir;
#if defined(__APPLE__)
  PW_TRY(fs::path home, home_dir(), "");
  dir = home / "Library" / "Application Support" / "Pagewick" / "schedules";
#else
  const char* data_home = env("XDG_DATA_HOME");
  // A relative value is ignored, because the folder would then depend on the working directory.
  if (data_home != nullptr && data_home[0] == '/') {
    dir = fs::path(data_home) / "Pagewick" / "schedules";
  } else {
    PW_TRY(fs::path home, home_dir(), "");
    dir = home / ".local" / "share" / "Pagewick" / "schedules";
  }
#endif
  std::error_code ec;
  // A folder that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return io_error("creating " + display(dir), ec);
  return dir;
}

Result<fs::path> job_path(std::string_view id) {
  // Validating first means that a bad id is refused before the folder is created.
  PW_TRY_VOID(validate_id(id), "");
  PW_TRY(fs::path dir, jobs_dir(), "");
  return dir / (std::string(id) + ".json");
}

// A job file that cannot be read or parsed is left out without an error, so one damaged file does
// not hide the others. Trouble with the folder itself fails the whole call.
Result<std::vector<Job>> list() {
  PW_TRY(fs::path dir, jobs_dir(), "");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::io(ec.message());
  std::vector<Job> jobs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::io(ec.message());
    const std::string name = it->path().filename().string();
    if (!has_json_extension(name)) continue;
    auto job = load(it->path());
    if (job.has_value()) jobs.push_back(std::move(job).value());
  }
  // A failed increment may leave the end iterator and so finish the loop without reaching the
  // check inside it.
  if (ec) return Error::io(ec.message());
  // Names are compared byte by byte, so "Zoo" comes before "ant"; jobs with equal names keep the
  // order in which the folder gave them.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.name < b.name; });
  return jobs;
}

// The id stored in the file is not compared with the file name. Parse errors are returned without
// the path, unlike the read errors here.
Result<Job> load(const fs::path& path) {
  const std::string context = "reading " + display(path);
  std::error_code ec;
  // The size is asked before opening, so that an oversized file is not pulled into memory.
  const auto size = fs::file_size(path, ec);
  if (ec) return io_error(context, ec);
  if (size > kMaxJobFileBytes) return Error::io("file is larger than 16 MiB").context(context);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::io(std::strerror(errno)).context(context);
  std::ostringstream buf;
  // For an empty file this sets the fail bit on buf, not on in, so the empty text goes on to
  // parse_job().
  buf << in.rdbuf();
  if (in.bad()) return Error::io("read failed").context(context);
  const std::string text = std::move(buf).str();
  if (!text::chars::is_valid_utf8(text)) return Error::io("stream did not contain valid UTF-8").context(context);
  return parse_job(text);
}

Result<Job> parse_job(std::string_view text) {
  const auto doc = config::json_read::TextDocument::parse(text);
  const Reader r = Reader::text(doc);
  auto job = read_job(r, View(doc.root));
  // A field error found by read_job() is returned in preference; this line refuses a job that read
  // well from a text that still has a syntax error.
  if (job.has_value() && doc.syntax_error) return r.syntax();
  return job;
}

Result<Job> job_from_json(const nlohmann::json& value) { return read_job(Reader::tree(), View(value)); }

Result<Frequency> frequency_from_json(const nlohmann::json& value) {
  return read_frequency(Reader::tree(), View(value));
}

ojson to_json(const Job& job) {
  ojson j = ojson::object();
  j["id"] = job.id;
  j["name"] = job.name;
  j["config"] = job.config.to_json_value();
  j["outDir"] = job.out_dir;
  j["frequency"] = frequency_json(job.frequency);
  // Set up front so that a job without exports gets an empty array instead of no key.
  j["exports"] = ojson::array();
  for (const auto& e : job.exports) j["exports"].push_back(e);
  j["keepLast"] = job.keep_last;
  j["lastRun"] = optional_text(job.last_run);
  j["lastError"] = optional_text(job.last_error);
  return j;
}

std::string job_file_text(const Job& job) {
  // Bytes that are not UTF-8 are written as U+FFFD rather than failing.
  return to_json(job).dump(2, ' ', false, ojson::error_handler_t::replace);
}

// Writes a temporary file, flushes it and renames it over the target, so a reader sees either the
// old file or the complete new one.
Status save_to(const Job& job, const fs::path& path) {
  // job_file_text() would replace the bad bytes and so store a different folder without notice;
  // this check refuses the job instead.
  if (!text::chars::is_valid_utf8(job.out_dir)) return Error::invalid("path contains invalid UTF-8 characters");
  const std::string text = job_file_text(job);
  const std::string context = "writing " + display(path);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary sits in the target's folder because rename cannot cross file systems. mkstemp
  // fills in the six X characters in place, so temp then holds the real name.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Error::io(std::strerror(errno)).context(context);
  // The error number comes in as an argument because close and unlink may change errno.
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::io(std::strerror(err)).context(context);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so each round goes on from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a power cut could leave the final name on a file without
  // its data.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // fail() is not used from here on, since it would close the descriptor a second time.
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io(std::strerror(err)).context(context);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io(std::strerror(err)).context(context);
  }
  // The rename is durable once the folder's entry is on disk; before that a
  // power cut may bring back the old file, still whole.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new file is already in place, so an error means that its durability is in
  // doubt, not that the old job is still there.
  if (dir_fd < 0) return Error::io(std::strerror(errno)).context(context);
  const int synced = ::fsync(dir_fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(dir_fd);
  if (synced != 0) return Error::io(std::strerror(err)).context(context);
  return ok();
}

Result<fs::path> save(const Job& job) {
  PW_TRY(fs::path path, job_path(job.id), "");
  PW_TRY_VOID(save_to(job, path), "");
  return path;
}

// Turns a name into lower-case ASCII words joined by single dashes: "My Site: News!" maps to
// "my-site--news-" and comes out as "my-site-news". Different names can give the same result, and
// its length is not limited, so it may exceed what validate_id() allows.
std::string slug(std::string_view name) {
  const std::string_view trimmed = text::chars::trim_whitespace(name);
  std::string mapped;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto cp = text::chars::decode(trimmed, i);
    // Moves on by a whole code point, so a character of several bytes becomes one dash.
    i += cp.size;
    const char32_t c = cp.value;
    if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped.push_back('-');
    }
  }
  std::string out;
  for (std::size_t i = 0; i < mapped.size();) {
    if (mapped[i] == '-') {
      ++i;
      continue;
    }
    // Without a further dash find gives npos, and the minimum turns that into the end of the text.
    const std::size_t end = std::min(mapped.find('-', i), mapped.size());
    // Adding the dash just before a later word avoids leading, trailing and doubled dashes.
    if (!out.empty()) out.push_back('-');
    out.append(mapped, i, end - i);
    i = end;
  }
  // A name without ASCII letters or digits leaves nothing, and an empty id would be refused.
  return out.empty() ? "job" : out;
}

}  // namespace pagewick_core::schedule
