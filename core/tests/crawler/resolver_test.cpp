#include "pagewick_core/crawler/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pagewick_core/crawler/fetcher.h"
#include "support/dns_server.h"
#include "support/test_server.h"

namespace pagewick_core::crawler::resolver {
namespace {

using namespace std::chrono_literals;
using pagewick_test::DnsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ResolverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Resolver> make(ResolverOptions options = {}) {
    options.servers = {dns_.address()};
    auto r = Resolver::create(std::move(options));
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    return r.has_value() ? std::move(r).value() : nullptr;
  }
  static Resolver::Clock::time_point in(std::chrono::milliseconds wait) { return Resolver::Clock::now() + wait; }

  DnsServer dns_;
};

TEST_F(ResolverTest, AsksItsServerOnceAndKeepsTheAnswer) {
  dns_.on("site.test", DnsServer::Rule::address("127.0.0.1"));
  dns_.on("late.test", DnsServer::Rule::address("127.0.0.2", 400ms));  // past the first try's time-out
  dns_.on("gone.test", DnsServer::Rule::no_such_name());
  auto resolver = make();
  ASSERT_TRUE(resolver);
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    const char* error;  // a part of it; empty: resolves
  };
  const Case cases[] = {
      {"site.test", {"127.0.0.1"}, ""},
      {"late.test", {"127.0.0.2"}, ""},
      {"gone.test", {}, "Could not resolve host: gone.test"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      const Answer answer = resolver->resolve(c.name, in(5s));
      EXPECT_EQ(answer.addresses, c.addresses);
      EXPECT_THAT(answer.error, HasSubstr(c.error));
      EXPECT_EQ(answer.ok(), std::string_view(c.error).empty());
    }
  }
  // /etc/hosts is read before the server is asked.
  EXPECT_THAT(resolver->resolve("localhost", in(5s)).addresses, ::testing::Contains("127.0.0.1"));
  // One A and one AAAA question per name for the whole run, though each was
  // resolved twice (the late one asked again before its first answer came);
  // a name that does not exist takes its A question alone.
  EXPECT_EQ(dns_.questions("site.test"), 2);
  EXPECT_EQ(dns_.questions("gone.test"), 1);
  EXPECT_LE(dns_.questions("late.test"), 4);
  EXPECT_EQ(dns_.questions("localhost"), 0);
}

// A resolver that drops every question: each name fails after its tries
// (the lookups run side by side: the bench times them), and a caller's own
// deadline is kept.
TEST_F(ResolverTest, NamesADroppingServerNeverAnswersFailTogether) {
  auto resolver = make({.retry_after = 100ms, .give_up = 250ms});
  ASSERT_TRUE(resolver);
  std::vector<std::string> names;
  for (int i = 0; i < 59; ++i) names.push_back("dead" + std::to_string(i) + ".test");
  for (const auto& name : names) resolver->prefetch(name);
  for (const auto& name : names) {
    const Answer answer = resolver->resolve(name, in(30s));
    EXPECT_FALSE(answer.ok()) << name;
    EXPECT_THAT(answer.error, HasSubstr("Could not resolve host: " + name)) << name;
  }
  // A alone (a server that never answers it would not answer AAAA), asked
  // again every 100 ms.
  for (const auto& name : names) {
    EXPECT_GE(dns_.questions(name), 1) << name;
    EXPECT_LE(dns_.questions(name), 3) << name;
  }

  const Answer waited = resolver->resolve("another.test", in(50ms));
  EXPECT_FALSE(waited.ok());
  EXPECT_THAT(waited.error, HasSubstr("no answer in time"));
}

// A resolver that answers 50 questions at once and 50 a second, dropping
// the rest (as this machine's does): names asked all at once are asked
// again until answered, so none fails for want of an answer — dead names
// fail as not found, live ones resolve.
TEST_F(ResolverTest, AResolverThatLimitsItsRateAnswersEveryNameInTheEnd) {
  dns_.limit_rate(50, 50);
  std::vector<std::string> dead, live;
  for (int i = 0; i < 70; ++i) dead.push_back("gone" + std::to_string(i) + ".test");
  for (int i = 0; i < 10; ++i) live.push_back("up" + std::to_string(i) + ".test");
  for (const auto& name : dead) dns_.on(name, DnsServer::Rule::no_such_name());
  for (const auto& name : live) dns_.on(name, DnsServer::Rule::address("127.0.0.1"));
  auto resolver = make();
  ASSERT_TRUE(resolver);
  for (std::size_t i = 0; i < dead.size(); ++i) {
    resolver->prefetch(dead[i]);
    if (i % 7 == 0) resolver->prefetch(live[i / 7]);
  }
  for (const auto& name : dead) {
    const Answer answer = resolver->resolve(name, in(30s));
    EXPECT_THAT(answer.error, HasSubstr("Could not resolve host: " + name + " (Domain name not found)"));
  }
  for (const auto& name : live) EXPECT_THAT(resolver->resolve(name, in(30s)).addresses, ElementsAre("127.0.0.1"));
}

TEST_F(ResolverTest, ConcurrentCallersOfOneNameShareOneLookup) {
  dns_.on("shared.test", DnsServer::Rule::address("127.0.0.1", 100ms));
  auto resolver = make();
  ASSERT_TRUE(resolver);
  std::vector<std::thread> callers;
  std::vector<Answer> answers(16);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = resolver->resolve("shared.test", in(5s)); });
  }
  for (auto& t : callers) t.join();
  for (const Answer& a : answers) EXPECT_THAT(a.addresses, ElementsAre("127.0.0.1"));
  // One lookup asks A, then AAAA: two questions, and more only when an
  // answer is late (each is asked again every 250 ms, at most 7 times, as a
  // loaded machine makes it). A lookup per caller asks at least 32.
  EXPECT_LT(dns_.questions("shared.test"), static_cast<int>(answers.size()));
}

// The fetcher hands the resolver's answer to libcurl: a name only the test
// server knows reaches the loopback HTTP server, and one it drops fails as
// a DNS failure without asking the system's resolver.
TEST(FetcherLookups, UseTheRunsOwnResolver) {
  DnsServer dns;
  pagewick_test::TestServer server;
  server.on("/", pagewick_test::Response::html("<title>hi</title>"));
  dns.on("site.test", DnsServer::Rule::address("127.0.0.1"));
  fetcher::Settings s;
  s.user_agent = "Pagewick-test";
  s.timeout_ms = 5000;
  s.retries = 0;
  s.is_internal_host = [](const url::Url& u) { return u.hostname() == "site.test"; };
  s.dns_servers = {dns.address()};
  auto politeness = std::make_shared<politeness::Politeness>(4, 0);
  auto f = fetcher::Fetcher::create(std::move(s), politeness);
  ASSERT_TRUE(f.has_value()) << f.error().chain();

  auto site = url::parse("http://site.test:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(site.has_value());
  auto outcome = f->fetch(*site, false, std::nullopt);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_EQ(server.count("/"), 1u);

  auto dead = url::parse("http://dead.test:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(dead.has_value());
  auto failed = f->fetch(*dead, false, std::nullopt);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, std::nullopt);
  EXPECT_EQ(failed->error, std::string(fetcher::kDnsFailed));
  EXPECT_GT(dns.questions("dead.test"), 0);

  // Literal addresses and localhost names never ask it.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto u = url::parse("http://" + host + ":" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(u.has_value());
    auto o = f->fetch(*u, false, std::nullopt);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->status, 200) << host;
    EXPECT_EQ(dns.questions(host), 0) << host;
  }
}

}  // namespace
}  // namespace pagewick_core::crawler::resolver
