/*
 * Runs a small DNS server over UDP on the loopback interface, answering from rules set by name.
 * One thread does all socket work: it polls for packets, parses the question, looks up the rule,
 * and replies at once, later or not at all. Callers on other threads share only the rules,
 * counters and rate settings with it, under the mutex. An eventfd wakes the thread for shutdown.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

namespace pagewick_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;

struct Question {
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset just past the question
};

// Accepts packets with exactly one question. For a.test the labels start at offset 12, the zero
// byte is at 19 and end is 24, past type and class. Lengths above 63 are refused, which also rules
// out compression pointers. Lower-casing makes lookups ignore case.
std::optional<Question> read_question(const std::vector<unsigned char>& packet) {
  if (packet.size() < 12 || ((packet[4] << 8) | packet[5]) != 1) return std::nullopt;
  Question q;
  std::size_t at = 12;
  while (at < packet.size() && packet[at] != 0) {
    const std::size_t length = packet[at++];
    if (length > 63 || at + length > packet.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      q.name += static_cast<char>(std::tolower(packet[at + i]));
    }
    at += length;
  }
  if (at + 5 > packet.size()) return std::nullopt;
  q.type = static_cast<std::uint16_t>((packet[at + 1] << 8) | packet[at + 2]);
  q.end = at + 5;
  return q;
}

// Copies the header and question, so the id and the name's spelling come back unchanged, and drops
// what followed, hence the zeroed counts. An address rule asked for another type gives NOERROR
// with no answers, not NXDOMAIN.
std::vector<unsigned char> answer(const std::vector<unsigned char>& packet, const Question& q,
                                  const DnsServer::Rule& rule) {
  std::vector<unsigned char> out(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(q.end));
  const bool found = rule.kind == DnsServer::Rule::Kind::address;
  const bool record = found && q.type == kTypeA;
  in_addr address{};
  const bool parsed = record && inet_pton(AF_INET, rule.ipv4.c_str(), &address) == 1;
  out[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x01));  // a response; RD as asked
  out[3] = static_cast<unsigned char>(0x80 | (found ? 0 : 3));     // RA; NOERROR or NXDOMAIN
  out[6] = 0;
  out[7] = parsed ? 1 : 0;
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  if (parsed) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
    // The first two bytes point back to the name at offset 12. inet_pton() already left the
    // address in network order.
    const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, bytes[0], bytes[1], bytes[2], bytes[3]};
    out.insert(out.end(), std::begin(rr), std::end(rr));
  }
  return out;
}

}  // namespace

DnsServer::DnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "DNS test server socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  // Port 0 lets the kernel choose a free port, which getsockname() reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "DNS test server bind");
  }
  port_ = ntohs(at.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    // Saved first because close() may change errno. The destructor does not run after a throw
    // here, so the socket is closed by hand.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "DNS test server eventfd");
  }
  thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  // The thread uses both descriptors, so they are closed only after it has ended; delayed replies
  // still waiting are discarded.
  thread_.join();
  ::close(stop_fd_);
  ::close(fd_);
}

std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// name must be lower case without a trailing dot, as read_question() produces it, or it never
// matches.
void DnsServer::on(const std::string& name, Rule rule) {
  std::lock_guard lock(mu_);
  rules_[name] = std::move(rule);
}

int DnsServer::questions(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = questions_.find(name);
  return it == questions_.end() ? 0 : it->second;
}

void DnsServer::limit_rate(int burst, int per_second) {
  std::lock_guard lock(mu_);
  burst_ = burst;
  per_second_ = per_second;
}

void DnsServer::serve() {
  struct Later {
    Clock::time_point due;
    std::vector<unsigned char> bytes;
    sockaddr_in peer;
  };
  std::vector<Later> later;
  Clock::time_point filled = Clock::now();
  bool limited = false;
  for (;;) {
    int wait_ms = -1;
    if (!later.empty()) {
      const auto next = std::min_element(later.begin(), later.end(),
                                         [](const Later& a, const Later& b) { return a.due < b.due; })->due;
      // Rounding up keeps poll() from waking just before a reply is due and spinning.
      wait_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
    }
    std::array<pollfd, 2> fds = {pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    const auto now = Clock::now();
    for (auto it = later.begin(); it != later.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      ::sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->peer),
               sizeof it->peer);
      it = later.erase(it);
    }
    // A wake-up for a due reply may bring no packet, and recvfrom() would then block.
    if (!(fds[0].revents & POLLIN)) continue;
    std::vector<unsigned char> packet(1500);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const ssize_t n = ::recvfrom(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), &size);
    if (n <= 0) continue;
    packet.resize(static_cast<std::size_t>(n));
    auto q = read_question(packet);
    if (!q) continue;
    Rule rule;
    {
      std::lock_guard lock(mu_);
      ++questions_[q->name];
      if (auto it = rules_.find(q->name); it != rules_.end()) rule = it->second;
      if (per_second_ > 0) {
        if (!limited) tokens_ = burst_;
        limited = true;
        // A token bucket: with a burst of 5 and 10 per second, five quick questions pass and the
        // sixth is dropped. From 0 tokens, a question 60 ms later finds 0.6 and is dropped, and
        // one 60 ms after that finds 1.2 and passes.
        tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - filled).count() * per_second_);
        if (tokens_ < 1) {
          rule = Rule::drop();
        } else {
          tokens_ -= 1;
        }
      }
      filled = now;
    }
    if (rule.kind == Rule::Kind::drop) continue;
    std::vector<unsigned char> reply = answer(packet, *q, rule);
    if (rule.delay.count() > 0) {
      // Queued instead of slept on, so other questions are answered meanwhile.
      later.push_back({now + rule.delay, std::move(reply), peer});
    } else {
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
  }
}

}  // namespace pagewick_test
