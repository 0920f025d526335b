#pragma once
// A bench site of any size without files: a loopback HTTP server that
// renders each page from its number, so a crawl of 2,000,000 pages needs no
// disk for the site. The shape follows the nginx bench site (a ternary tree
// of pages with links to neighbours in page order, shared assets and a
// hundred images) and adds what a real site has besides: sections in the
// paths, 20 to 60 links a page, robots.txt naming a sitemap index, sitemaps
// of every page, and a few redirects and 404s.
//
// The server runs in a process of its own (this executable again, started
// with serve_main's arguments), so neither its CPU time nor its memory is
// counted in the crawl's figures.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_system.h"

namespace pagewick_bench {

namespace generated_site {

constexpr std::int64_t kSharedImages = 100;
constexpr std::int64_t kUrlsPerSitemap = 50000;
constexpr std::array<std::string_view, 9> kSections = {"products", "news", "docs", "blog", "help",
                                                       "shop",     "about", "events", "stories"};

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Pages 4 … 12 (depth 2) head the nine sections; the pages above them are
// in the first.
inline std::string_view section_of(std::int64_t i) {
  while (i > 12) i = (i - 1) / 3;
  return kSections[static_cast<std::size_t>(std::max<std::int64_t>(i - 4, 0))];
}

inline std::string page_path(std::int64_t i) {
  if (i == 0) return "/";
  std::string p = "/";
  p += section_of(i);
  p += "/" + std::to_string(i) + ".html";
  return p;
}

// Page i links to its three children, its parent and neighbours within 300
// in page order, 20 to 60 links in all; one page in 250 links to a
// redirect, one in 333 to a page that is not there.
inline std::string render_page(std::int64_t i, std::int64_t pages) {
  std::string html;
  html.reserve(8192);
  const std::string n = std::to_string(i);
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<title>Page " + n + " of the generated site: " + std::string(section_of(i)) + "</title>";
  html += "<meta name=\"description\" content=\"Page " + n +
          " of a generated site for measuring the crawl: a few paragraphs, some links and an image.\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<link rel=\"canonical\" href=\"" + page_path(i) + "\">";
  html += "<link rel=\"stylesheet\" href=\"/assets/site.css\"><script src=\"/assets/app.js\"></script>";
  html += "</head><body><nav><a href=\"/\">Home</a>";
  for (std::int64_t s = 4; s <= 12 && s < pages; ++s) {
    html += " <a href=\"" + page_path(s) + "\">" + std::string(section_of(s)) + "</a>";
  }
  html += "</nav><main><h1>Page " + n + "</h1>";
  for (int p = 0; p < 4; ++p) {
    html += "<p>This is paragraph " + std::to_string(p) +
            " of a generated page. It holds ordinary sentences so that the word count, the text "
            "ratio and the content hash have something to work on, and it is long enough to look "
            "like real content on a small site.</p>";
  }
  html += "<ul>";
  const int wanted = 20 + static_cast<int>(mix(static_cast<std::uint64_t>(i)) % 41);
  int links = 0;
  auto link = [&](std::int64_t target) {
    if (target <= 0 || target >= pages || target == i) return;
    html += "<li><a href=\"" + page_path(target) + "\">Page " + std::to_string(target) + "</a></li>";
    ++links;
  };
  for (int c = 1; c <= 3; ++c) link(3 * i + c);
  link((i - 1) / 3);
  for (std::uint64_t k = 0; links < wanted && k < 200; ++k) {
    link(i + static_cast<std::int64_t>(mix(static_cast<std::uint64_t>(i) * 256 + k) % 601) - 300);
  }
  if (i % 250 == 7) html += "<li><a href=\"/go/" + n + "\">Moved</a></li>";
  if (i % 333 == 5) html += "<li><a href=\"/gone/" + n + ".html\">Gone</a></li>";
  html += "</ul><img src=\"/img/" + std::to_string(i % kSharedImages) +
          ".png\" alt=\"Illustration\" width=\"64\" height=\"64\"></main>";
  html += "<footer><a href=\"/\">Home</a> © Generated site</footer></body></html>\n";
  return html;
}

inline std::string render_sitemap(std::int64_t k, std::int64_t pages, const std::string& origin) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  const std::int64_t end = std::min(pages, (k + 1) * kUrlsPerSitemap);
  for (std::int64_t i = k * kUrlsPerSitemap; i < end; ++i) {
    xml += "<url><loc>" + origin + page_path(i) + "</loc></url>\n";
  }
  return xml + "</urlset>\n";
}

inline std::string render_sitemap_index(std::int64_t pages, const std::string& origin) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (std::int64_t k = 0; k * kUrlsPerSitemap < pages; ++k) {
    xml += "<sitemap><loc>" + origin + "/sitemaps/" + std::to_string(k) + ".xml</loc></sitemap>\n";
  }
  return xml + "</sitemapindex>\n";
}

struct Answer {
  int status = 200;
  std::string_view type = "text/html";
  std::string body;
  std::string location;
};

// The number in `text` between `prefix` and `suffix`, or -1.
inline std::int64_t number_in(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() <= prefix.size() + suffix.size()) {
    return -1;
  }
  const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() ? value : -1;
}

inline Answer answer(std::string_view path, std::int64_t pages, const std::string& origin) {
  if (path == "/") return {.body = render_page(0, pages)};
  if (path == "/robots.txt") {
    return {.type = "text/plain",
            .body = "User-agent: *\nDisallow: /private/\nSitemap: " + origin + "/sitemap_index.xml\n"};
  }
  if (path == "/sitemap_index.xml") return {.type = "application/xml", .body = render_sitemap_index(pages, origin)};
  if (const auto k = number_in(path, "/sitemaps/", ".xml"); k >= 0 && k * kUrlsPerSitemap < pages) {
    return {.type = "application/xml", .body = render_sitemap(k, pages, origin)};
  }
  if (path == "/assets/site.css") return {.type = "text/css", .body = "body { font-family: sans-serif; }\n"};
  if (path == "/assets/app.js") return {.type = "application/javascript", .body = "console.log('bench');\n"};
  if (const auto k = number_in(path, "/img/", ".png"); k >= 0 && k < kSharedImages) {
    return {.type = "image/png", .body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'x')};
  }
  if (const auto i = number_in(path, "/go/", ""); i > 0 && i < pages) {
    return {.status = 301, .body = "moved", .location = page_path(i)};
  }
  const auto slash = path.find('/', 1);
  if (slash != std::string_view::npos) {
    const auto i = number_in(path.substr(slash), "/", ".html");
    if (i > 0 && i < pages && path.substr(1, slash - 1) == section_of(i)) return {.body = render_page(i, pages)};
  }
  return {.status = 404, .body = "<!doctype html><title>Not found</title><p>Not found</p>"};
}

// One keep-alive connection: requests read up to their blank line (heads
// over 16 KiB close it), each answered in turn.
inline void serve_connection(int fd, std::int64_t pages, const std::string& origin) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > 16384) return void(::close(fd));
      const ssize_t got = ::read(fd, chunk, sizeof(chunk));
      if (got <= 0) return void(::close(fd));
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string_view head(buffer.data(), head_end);
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return void(::close(fd));
    const std::string_view method = head.substr(0, sp1);
    std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    const Answer a = answer(target, pages, origin);
    static constexpr std::array<std::pair<int, std::string_view>, 3> kReasons = {
        {{200, "OK"}, {301, "Moved Permanently"}, {404, "Not Found"}}};
    std::string_view reason = "OK";
    for (const auto& [code, text] : kReasons) {
      if (code == a.status) reason = text;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason) +
                      "\r\nContent-Type: " + std::string(a.type) +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    out += "\r\n";
    if (method != "HEAD") out += a.body;
    buffer.erase(0, head_end + 4);
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return void(::close(fd));
      sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace generated_site

// The server process's body: serves `pages` pages on 127.0.0.1:port until
// killed or its parent ends, a thread per connection (the crawl opens a few
// dozen).
inline int serve_generated_site(std::int64_t pages, int port, pid_t parent) {
  // Gone with the bench, however it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 256) != 0) {
    std::perror("generated site: listen");
    return 1;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::thread([fd, pages, origin] { generated_site::serve_connection(fd, pages, origin); }).detach();
  }
}

// Starts `self` (this executable, which must hand the arguments
// "--serve-generated-site <pages> <port> <parent pid>" to
// serve_generated_site) as the server; killed on destruction, or with this
// process.
class GeneratedSite {
 public:
  GeneratedSite(const std::string& self, std::int64_t pages) : port_(free_port()) {
    std::vector<std::string> args = {self, "--serve-generated-site", std::to_string(pages), std::to_string(port_),
                                     std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !accepts(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = pid_ > 0 && accepts(port_);
  }
  GeneratedSite(const GeneratedSite&) = delete;
  GeneratedSite& operator=(const GeneratedSite&) = delete;
  ~GeneratedSite() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool ready() const { return ready_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace pagewick_bench
