// The transport against the real server on loopback: who gets in, what a
// command and a shell route answer, and that nothing runs for a refused call.

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "ipc/auth.h"
#include "ipc/server.h"
#include "ipc/shell_routes.h"

namespace pagewick_app {
namespace {

using pagewick_app_test::raw_http;

class RecordingOpener final : public platform::UrlOpener {
 public:
  pagewick_core::Status open(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return pagewick_core::ok();
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    ipc::ServerOptions options;
    options.token = token;
    options.commands = [this](const std::string& name, const std::string& body) {
      ++commands_run;
      if (name == "echo") return ipc::IpcReply{200, "application/json", body.empty() ? "null" : body};
      if (name == "missing_thing") {
        return ipc::IpcReply{404, "application/json", R"({"code":"not_found","message":"that crawl is not open"})"};
      }
      return ipc::command_not_found(name);
    };
    options.opener = &opener;
    auto started = ipc::IpcServer::start(std::move(options), hub);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    server = std::move(*started);
    port = server->port();
    host = "127.0.0.1:" + std::to_string(port);
  }

  std::string token = ipc::make_token().value();
  ipc::EventHub hub;
  RecordingOpener opener;
  std::atomic<int> commands_run{0};
  std::unique_ptr<ipc::IpcServer> server;
  int port = 0;
  std::string host;
};

struct AccessCase {
  const char* name;
  const char* method;
  const char* path;
  bool host_ok;
  const char* host_override;  // used when !host_ok; "" sends no Host
  bool cookie_ok;
  const char* cookie_override;  // used when !cookie_ok; "" sends none
  bool origin_ok;
  const char* origin_override;  // used when !origin_ok; "" sends none
  bool custom_ok;
  const char* body;
  int status;
  bool runs;  // whether the command or the opener may run
};

const AccessCase kAccessCases[] = {
    {"served", "POST", "/ipc/echo", true, "", true, "", true, "", true, "{\"a\":1}", 200, true},
    {"no_cookie", "POST", "/ipc/echo", true, "", false, "", true, "", true, "{}", 403, false},
    {"wrong_token", "POST", "/ipc/echo", true, "", false, "pagewick_token=0000", true, "", true, "{}", 403, false},
    {"other_cookie_only", "POST", "/ipc/echo", true, "", false, "session=abc", true, "", true, "{}", 403, false},
    {"host_localhost", "POST", "/ipc/echo", false, "localhost:PORT", true, "", true, "", true, "{}", 403, false},
    {"host_rebinding_name", "POST", "/ipc/echo", false, "attacker.example:PORT", true, "", true, "", true, "{}",
     403, false},
    {"host_without_port", "POST", "/ipc/echo", false, "127.0.0.1", true, "", true, "", true, "{}", 403, false},
    {"no_host", "POST", "/ipc/echo", false, "", true, "", true, "", true, "{}", 403, false},
    {"foreign_origin", "POST", "/ipc/echo", true, "", true, "", false, "http://attacker.example", true, "{}", 403,
     false},
    {"origin_localhost", "POST", "/ipc/echo", true, "", true, "", false, "http://localhost:PORT", true, "{}", 403,
     false},
    {"null_origin", "POST", "/ipc/echo", true, "", true, "", false, "null", true, "{}", 403, false},
    {"no_origin", "POST", "/ipc/echo", true, "", true, "", false, "", true, "{}", 403, false},
    {"no_custom_header", "POST", "/ipc/echo", true, "", true, "", true, "", false, "{}", 403, false},
    {"get_on_ipc", "GET", "/ipc/echo", true, "", true, "", true, "", true, "", 405, false},
    {"put_on_ipc", "PUT", "/ipc/echo", true, "", true, "", true, "", true, "{}", 404, false},
    {"events_without_cookie", "GET", "/events", true, "", false, "", true, "", true, "", 403, false},
    {"page_without_cookie", "GET", "/", true, "", false, "", true, "", true, "", 403, false},
    {"asset_wrong_host", "GET", "/assets/x.js", false, "localhost:PORT", true, "", true, "", true, "", 403, false},
    {"open_file_url", "POST", "/shell/open-url", true, "", true, "", true, "", true, "{\"url\":\"file:///etc/passwd\"}",
     400, false},
    {"open_mailto", "POST", "/shell/open-url", true, "", true, "", true, "", true, "{\"url\":\"mailto:a@b.test\"}",
     400, false},
    {"open_javascript", "POST", "/shell/open-url", true, "", true, "", true, "", true,
     "{\"url\":\"javascript:alert(1)\"}", 400, false},
    {"open_option_like", "POST", "/shell/open-url", true, "", true, "", true, "", true, "{\"url\":\"--help\"}", 400,
     false},
    {"open_https_without_token", "POST", "/shell/open-url", true, "", false, "", true, "", true,
     "{\"url\":\"https://example.test/\"}", 403, false},
    {"open_https", "POST", "/shell/open-url", true, "", true, "", true, "", true,
     "{\"url\":\"https://example.test/a b\"}", 200, true},
};

std::string with_port(std::string text, int port) {
  const auto at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

TEST_F(TransportTest, AccessRules) {
  for (const AccessCase& c : kAccessCases) {
    SCOPED_TRACE(c.name);
    commands_run = 0;
    {
      std::lock_guard lock(opener.mu);
      opener.opened.clear();
    }
    std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\n";
    const std::string h = c.host_ok ? host : with_port(c.host_override, port);
    if (!h.empty()) request += "Host: " + h + "\r\n";
    const std::string cookie = c.cookie_ok ? "pagewick_token=" + token : c.cookie_override;
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    const std::string origin = c.origin_ok ? "http://" + host : with_port(c.origin_override, port);
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    if (c.custom_ok) request += "X-Pagewick: 1\r\n";
    const std::string body = c.body;
    if (std::string(c.method) != "GET") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + body;
    const auto response = raw_http(port, request);
    EXPECT_EQ(response.status, c.status) << response.head << "\n" << response.body;
    std::lock_guard lock(opener.mu);
    const bool ran = commands_run > 0 || !opener.opened.empty();
    EXPECT_EQ(ran, c.runs);
  }
  // The opener got the serialised URL, never the raw text.
  std::lock_guard lock(opener.mu);
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], "https://example.test/a%20b");
}

TEST_F(TransportTest, TokenExchangeSetsStrictCookieAndRedirects) {
  const auto right = raw_http(port, "GET /?t=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(right.status, 303);
  EXPECT_NE(right.head.find("Location: /\r\n"), std::string::npos) << right.head;
  const auto cookie_at = right.head.find("Set-Cookie: ");
  ASSERT_NE(cookie_at, std::string::npos) << right.head;
  const std::string cookie = right.head.substr(cookie_at, right.head.find("\r\n", cookie_at) - cookie_at);
  EXPECT_NE(cookie.find("pagewick_token=" + token), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  for (const std::string& wrong : {std::string("0"), token.substr(1) + "0", std::string()}) {
    const auto refused =
        raw_http(port, "GET /?t=" + wrong + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(refused.status, 403) << wrong;
    EXPECT_EQ(refused.head.find("Set-Cookie"), std::string::npos);
  }
  const auto foreign_host =
      raw_http(port, "GET /?t=" + token + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign_host.status, 403);
}

std::string post(int port, const std::string& host, const std::string& token, const std::string& path,
                 const std::string& body, std::string* head = nullptr, const std::string& extra_headers = "") {
  const auto r = raw_http(port, "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: pagewick_token=" + token +
                                    "\r\nOrigin: http://" + host + extra_headers +
                                    "\r\nX-Pagewick: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  if (head) *head = r.head;
  return std::to_string(r.status) + " " + r.body;
}

TEST_F(TransportTest, CommandAnswersKeepStatusTypeAndBody) {
  std::string head;
  EXPECT_EQ(post(port, host, token, "/ipc/echo", "", &head), "200 null");
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(post(port, host, token, "/ipc/missing_thing", "{}", &head),
            R"(404 {"code":"not_found","message":"that crawl is not open"})");
  EXPECT_EQ(post(port, host, token, "/ipc/no_such_command", "{}", &head), "400 Command no_such_command not found");
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);

  // Over loopback an answer is never compressed, even for a client that takes
  // every coding: compressing a grid page cost more than the query itself.
  const std::string big = "[\"" + std::string(64 * 1024, 'a') + "\"]";
  EXPECT_EQ(post(port, host, token, "/ipc/echo", big, &head, "\r\nAccept-Encoding: gzip, deflate, br"), "200 " + big);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
}

TEST_F(TransportTest, DialogsWithoutDisplayAnswerNotAvailable) {
  for (const char* route : {"/shell/dialog/save", "/shell/dialog/open", "/shell/dialog/message"}) {
    std::string head;
    EXPECT_EQ(post(port, host, token, route, R"({"title":"x"})", &head), "501 not available without a display")
        << route;
    EXPECT_NE(head.find("text/plain"), std::string::npos);
  }
  // The file-system facility grants nothing: there is no route to reach it.
  EXPECT_EQ(post(port, host, token, "/shell/fs/read", R"({"path":"/etc/passwd"})").substr(0, 3), "404");
}

// Dialog answers as the UI reads them: a path, an array when multiple, null when cancelled.
class ScriptedDialogs final : public platform::Dialogs {
 public:
  std::vector<std::string> choose_files(const platform::FileDialog& dialog) override {
    last = dialog;
    return answer;
  }
  void show_message(const std::string& title, const std::string& message, platform::MessageKind kind) override {
    message_seen = title + "|" + message + "|" + std::to_string(static_cast<int>(kind));
  }
  std::vector<std::string> answer;
  platform::FileDialog last;
  std::string message_seen;
};

TEST(ShellRoutes, DialogRequestsAndAnswers) {
  ScriptedDialogs dialogs;
  dialogs.answer = {"/tmp/a.crawl"};
  auto reply = ipc::shell_request(
      "dialog/save", R"({"title":"Save","defaultPath":"/tmp/x.crawl","filters":[{"name":"Crawl","extensions":["crawl"]}]})",
      &dialogs, nullptr);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"("/tmp/a.crawl")");
  EXPECT_EQ(dialogs.last.mode, platform::FileDialog::Mode::save);
  EXPECT_EQ(dialogs.last.default_path, "/tmp/x.crawl");
  ASSERT_EQ(dialogs.last.filters.size(), 1u);
  EXPECT_EQ(dialogs.last.filters[0].extensions, std::vector<std::string>{"crawl"});

  dialogs.answer = {"/a", "/b"};
  reply = ipc::shell_request("dialog/open", R"({"multiple":true,"directory":false})", &dialogs, nullptr);
  EXPECT_EQ(reply.body, R"(["/a","/b"])");
  dialogs.answer = {};
  reply = ipc::shell_request("dialog/open", R"({"directory":true})", &dialogs, nullptr);
  EXPECT_EQ(reply.body, "null");
  EXPECT_TRUE(dialogs.last.directory);
  reply = ipc::shell_request("dialog/message", R"({"title":"T","message":"M","kind":"warning"})", &dialogs, nullptr);
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(dialogs.message_seen, "T|M|1");
  // A path that is not UTF-8 is shown with replacement characters, not a crash.
  dialogs.answer = {"/tmp/\xff.crawl"};
  reply = ipc::shell_request("dialog/open", "{}", &dialogs, nullptr);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"/tmp/\xEF\xBF\xBD.crawl\"");
  reply = ipc::shell_request("dialog/open", "[1,2]", &dialogs, nullptr);
  EXPECT_EQ(reply.status, 400);
}

TEST(ProgramOpener, RunsTheProgramWithTheUrlAsItsOneArgument) {
  char dir_template[] = "/tmp/pw-opener-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = dir + "/fake-open";
  const std::string out = dir + "/args";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$#\" \"$1\" > %s.tmp && mv %s.tmp %s\n", out.c_str(), out.c_str(),
                 out.c_str());
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  platform::ProgramOpener opener(script);
  const std::string url = "https://example.test/?q=$(touch /tmp/pw-pwned);x";
  ASSERT_TRUE(opener.open(url).has_value());
  std::string text;
  const auto deadline = pagewick_app_test::Clock::now() + std::chrono::seconds(30);
  while (pagewick_app_test::Clock::now() < deadline) {
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char buf[512] = {};
      text = std::string(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "1\n" + url + "\n");

  platform::ProgramOpener missing(dir + "/no-such-program");
  EXPECT_FALSE(missing.open(url).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pagewick_app
