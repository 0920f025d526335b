#pragma once
// A DNS server on 127.0.0.1 (UDP) for tests and benchmarks, in the manner of
// a resolver that misbehaves: each name is answered as its rule says — with
// an address, with "no such name", after a delay, or never (the question is
// dropped). Names without a rule are dropped. Every question is counted.
// A rate limit drops the questions past it, as some resolvers do.
//
//   DnsServer dns;
//   dns.on("site.test", DnsServer::Rule::address("127.0.0.1"));
//   dns.on("slow.test", DnsServer::Rule::address("127.0.0.1", 300ms));
//   resolver options: servers = {dns.address()}
//
// Thread-safe: rules may be set and counts read while it serves on its
// thread. The constructor throws std::system_error when the socket cannot be
// set up; the destructor stops the thread (answers still waiting are not sent).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pagewick_test {

class DnsServer {
 public:
  struct Rule {
    enum class Kind { drop, address, no_such_name } kind = Kind::drop;
    std::string ipv4;  // for address: the A record; AAAA questions get no record
    std::chrono::milliseconds delay{0};

    static Rule address(std::string ipv4, std::chrono::milliseconds delay = {}) {
      return {Kind::address, std::move(ipv4), delay};
    }
    static Rule no_such_name(std::chrono::milliseconds delay = {}) { return {Kind::no_such_name, {}, delay}; }
    static Rule drop() { return {}; }
  };

  DnsServer();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // "127.0.0.1:<port>", as resolver options take it.
  std::string address() const;
  // Names compare in lower case, without a trailing dot.
  void on(const std::string& name, Rule rule);
  // Questions received for the name (A and AAAA alike).
  int questions(const std::string& name) const;
  // Answers at most `burst` questions at once and `per_second` on average
  // (a bucket of tokens); the others are dropped, counted all the same.
  void limit_rate(int burst, int per_second);

 private:
  void serve();

  int fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Rule> rules_;    // guarded by mu_
  std::map<std::string, int> questions_;  // guarded by mu_
  int burst_ = 0, per_second_ = 0;        // guarded by mu_; 0: no limit
  double tokens_ = 0;                     // the serving thread's
  std::thread thread_;
};

}  // namespace pagewick_test
