#include "pagewick_core/crawler/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

namespace pagewick_core::crawler::resolver {
namespace {

std::once_flag g_ares_init;
int g_ares_status = ARES_SUCCESS;

}  // namespace

struct Resolver::Impl {
  // The state of one name. Guarded by mu.
  enum class State : std::uint8_t { waiting, asking, done };
  struct Entry {
    State state = State::waiting;
    Answer answer;
  };
  // A name being asked, on the loop thread alone. Its A question first: a
  // name that does not exist is told by it alone, so a dead host costs the
  // resolver one question, not two (a resolver that limits its rate answers
  // twice as many dead hosts then); then AAAA, whose addresses go after the
  // IPv4 ones (libcurl tries the other family soon after the first).
  struct Lookup {
    bool aaaa = false;
    std::uint64_t step = 0;  // tells this step's replies from earlier ones'
    Clock::time_point started, next_question, give_up;
    std::vector<std::string> addresses;  // the A step's
    int a_status = ARES_SUCCESS;
  };
  // A reply, filed by a c-ares callback and read after it returns.
  struct Reply {
    std::string name;
    std::uint64_t step;
    int status;
    std::vector<std::string> addresses;
  };
  // What a c-ares callback needs to file its reply.
  struct Query {
    Impl* impl;
    std::string name;
    std::uint64_t step;
    bool aaaa;
  };

  explicit Impl(ResolverOptions o) : options(std::move(o)) {}

  const ResolverOptions options;
  ares_channel channel = nullptr;  // the loop thread's alone once it runs
  int wake_fd = -1;                // eventfd: new names, or stop

  std::mutex mu;
  std::condition_variable answered;
  std::unordered_map<std::string, Entry> names;  // guarded by mu
  std::deque<std::string> waiting;               // guarded by mu; names to ask, in order
  std::deque<std::string> finished;              // guarded by mu; answered names, oldest first
  bool stopping = false;                         // guarded by mu
  std::thread loop;

  std::unordered_map<std::string, Lookup> active;  // the loop thread's
  std::vector<Reply> replies;                      // the loop thread's
  std::uint64_t steps = 0;                         // the loop thread's

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  static void on_reply(void* arg, int status, int, unsigned char* buffer, int length) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    std::vector<std::string> addresses;
    if (status == ARES_SUCCESS) {
      hostent* host = nullptr;
      status = query->aaaa ? ares_parse_aaaa_reply(buffer, length, &host, nullptr, nullptr)
                           : ares_parse_a_reply(buffer, length, &host, nullptr, nullptr);
      addresses = addresses_of(host);
      if (host) ares_free_hostent(host);
      if (status == ARES_SUCCESS && addresses.empty()) status = ARES_ENODATA;
    }
    query->impl->replies.push_back({std::move(query->name), query->step, status, std::move(addresses)});
  }

  static std::vector<std::string> addresses_of(const hostent* host) {
    std::vector<std::string> out;
    if (host == nullptr || host->h_addr_list == nullptr) return out;
    for (char** a = host->h_addr_list; *a != nullptr; ++a) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(host->h_addrtype, *a, text, sizeof text)) out.emplace_back(text);
    }
    return out;
  }

  // Files a name's answer for its callers and forgets its lookup.
  void finish(const std::string& name, std::vector<std::string> addresses, int status) {
    Answer answer;
    answer.addresses = std::move(addresses);
    if (answer.addresses.empty()) {
      answer.error = "Could not resolve host: " + name + " (" +
                     (status == ARES_SUCCESS || status == ARES_ENODATA ? std::string("no address")
                                                                       : std::string(ares_strerror(status))) +
                     ")";
    }
    active.erase(name);
    std::lock_guard lock(mu);
    auto it = names.find(name);
    if (it != names.end()) {
      it->second.state = State::done;
      it->second.answer = std::move(answer);
      finished.push_back(name);
    }
    forget_oldest();
    answered.notify_all();
  }

  // Asks the lookup's current question (again). Earlier questions of the
  // step stay open: a slow server's late answer to one is taken.
  void ask(const std::string& name, Lookup& lookup, Clock::time_point now) {
    lookup.next_question = std::min(now + options.retry_after, lookup.give_up);
    // May reply at once (a name c-ares refuses): the reply waits in `replies`.
    ares_search(channel, name.c_str(), ns_c_in, lookup.aaaa ? ns_t_aaaa : ns_t_a, &on_reply,
                new Query{this, name, lookup.step, lookup.aaaa});
  }

  void begin_step(const std::string& name, Lookup& lookup, bool aaaa, Clock::time_point now,
                  std::chrono::milliseconds window) {
    lookup.aaaa = aaaa;
    lookup.step = ++steps;
    lookup.started = now;
    lookup.give_up = now + window;
    ask(name, lookup, now);
  }

  // A step's end: its reply, or its time up (ARES_ETIMEOUT).
  void end_step(const std::string& name, Lookup& lookup, int status, std::vector<std::string> addresses,
                Clock::time_point now) {
    if (!lookup.aaaa) {
      // No such name, or a server that never answered: AAAA would not help.
      if (addresses.empty() && (status == ARES_ENOTFOUND || status == ARES_ETIMEOUT)) {
        finish(name, {}, status);
        return;
      }
      lookup.addresses = std::move(addresses);
      lookup.a_status = status;
      // With IPv4 addresses in hand, AAAA gets about as long as A took.
      auto window = options.give_up;
      if (!lookup.addresses.empty()) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - lookup.started);
        window = std::min(window, std::max(options.retry_after * 2, took * 2));
      }
      begin_step(name, lookup, true, now, window);
      return;
    }
    std::vector<std::string> all = std::move(lookup.addresses);
    all.insert(all.end(), std::make_move_iterator(addresses.begin()), std::make_move_iterator(addresses.end()));
    finish(name, std::move(all), lookup.a_status != ARES_SUCCESS ? lookup.a_status : status);
  }

  // A name of the hosts file is answered from it, before DNS is asked.
  bool from_hosts_file(const std::string& name) {
    std::vector<std::string> found;
    for (const int family : {AF_INET, AF_INET6}) {
      hostent* host = nullptr;
      if (ares_gethostbyname_file(channel, name.c_str(), family, &host) == ARES_SUCCESS) {
        std::vector<std::string> more = addresses_of(host);
        found.insert(found.end(), more.begin(), more.end());
      }
      if (host) ares_free_hostent(host);
    }
    if (found.empty()) return false;
    finish(name, std::move(found), ARES_SUCCESS);
    return true;
  }

  // Keeps the cache within its bound by dropping the oldest answers.
  void forget_oldest() {
    while (names.size() > options.max_cached && !finished.empty()) {
      names.erase(finished.front());
      finished.pop_front();
    }
  }

  // Adds a name to be asked; false when it is known or the queue is full.
  bool enqueue(const std::string& name, bool urgent) {
    if (names.contains(name)) return false;
    if (!urgent && waiting.size() >= options.max_waiting) return false;
    names.emplace(name, Entry{});
    if (urgent) {
      waiting.push_front(name);
    } else {
      waiting.push_back(name);
    }
    return true;
  }

  void run() {
    for (;;) {
      std::vector<std::string> start;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        while (active.size() + start.size() < options.max_in_flight && !waiting.empty()) {
          auto it = names.find(waiting.front());
          if (it != names.end() && it->second.state == State::waiting) {
            it->second.state = State::asking;
            start.push_back(waiting.front());
          }
          waiting.pop_front();
        }
      }
      Clock::time_point now = Clock::now();
      for (const std::string& name : start) {
        if (from_hosts_file(name)) continue;
        Lookup& lookup = active[name];
        begin_step(name, lookup, false, now, options.give_up);
      }
      settle(now);

      std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
      const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
      std::array<pollfd, ARES_GETSOCK_MAXNUM + 1> fds{};
      nfds_t count = 0;
      fds[count++] = {wake_fd, POLLIN, 0};
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                                (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
        if (events != 0) fds[count++] = {sockets[static_cast<std::size_t>(i)], events, 0};
      }
      timeval most{1, 0}, next{};
      const timeval* wait = ares_timeout(channel, &most, &next);
      auto wait_for = std::chrono::milliseconds(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      for (const auto& [name, lookup] : active) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(lookup.next_question - now);
        wait_for = std::min(wait_for, std::max(until, std::chrono::milliseconds(0)));
      }
      const int ready = ::poll(fds.data(), count, static_cast<int>(wait_for.count()));
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t drained = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &drained, sizeof drained);
      }
      for (nfds_t i = 1; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        const bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the questions whose time is up
      settle(Clock::now());
    }
    // Every question still open is answered (as failed) here.
    ares_destroy(channel);
    channel = nullptr;
    replies.clear();
  }

  // Takes the replies filed, then asks again or gives up where time is up.
  void settle(Clock::time_point now) {
    while (!replies.empty()) {
      std::vector<Reply> taken;
      taken.swap(replies);
      for (Reply& reply : taken) {
        auto it = active.find(reply.name);
        // An earlier step's or finished name's question; a question's own
        // time-out says nothing while the step's others may still be answered.
        if (it == active.end() || it->second.step != reply.step || reply.status == ARES_ETIMEOUT) continue;
        end_step(reply.name, it->second, reply.status, std::move(reply.addresses), now);
      }
    }
    std::vector<std::string> late;
    for (auto& [name, lookup] : active) {
      if (now >= lookup.give_up) {
        late.push_back(name);
      } else if (now >= lookup.next_question) {
        ask(name, lookup, now);
      }
    }
    for (const std::string& name : late) {
      auto it = active.find(name);
      if (it != active.end()) end_step(name, it->second, ARES_ETIMEOUT, {}, now);
    }
    if (!replies.empty()) settle(now);
  }
};

Resolver::Resolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Resolver::~Resolver() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->loop.joinable()) impl_->loop.join();
  if (impl_->channel) ares_destroy(impl_->channel);
  ::close(impl_->wake_fd);
}

Result<std::unique_ptr<Resolver>> Resolver::create(ResolverOptions options) {
  auto fail = [](std::string cause) { return Error::network(std::move(cause)).context("starting the name resolver"); };
  std::call_once(g_ares_init, [] { g_ares_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (g_ares_status != ARES_SUCCESS) return fail(ares_strerror(g_ares_status));

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail("eventfd failed");
  std::unique_ptr<Resolver> resolver(new Resolver(std::move(impl)));
  Impl& i = *resolver->impl_;

  // One try of each question, open for the whole of its step: the loop asks
  // again itself, and each new question goes to the next server.
  ares_options opts{};
  opts.timeout = static_cast<int>(i.options.give_up.count());
  opts.tries = 1;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_ROTATE;
  if (const int rc = ares_init_options(&i.channel, &opts, mask); rc != ARES_SUCCESS) return fail(ares_strerror(rc));
  if (!i.options.servers.empty()) {
    std::string csv;
    for (const std::string& server : i.options.servers) csv += (csv.empty() ? "" : ",") + server;
    if (const int rc = ares_set_servers_ports_csv(i.channel, csv.c_str()); rc != ARES_SUCCESS) {
      return fail("DNS servers " + csv + ": " + ares_strerror(rc));
    }
  }
  i.loop = std::thread([&i] { i.run(); });
  return resolver;
}

void Resolver::prefetch(std::string_view hostname) {
  bool added = false;
  {
    std::lock_guard lock(impl_->mu);
    added = impl_->enqueue(std::string(hostname), false);
  }
  if (added) impl_->wake();
}

Answer Resolver::resolve(std::string_view hostname, Clock::time_point deadline) {
  const std::string name(hostname);
  std::unique_lock lock(impl_->mu);
  for (;;) {
    auto it = impl_->names.find(name);
    if (it == impl_->names.end()) {
      impl_->enqueue(name, true);
      impl_->wake();
      continue;
    }
    if (it->second.state == Impl::State::done) return it->second.answer;
    if (it->second.state == Impl::State::waiting) {
      // Asked for now: ahead of the prefetched names.
      auto queued = std::find(impl_->waiting.begin(), impl_->waiting.end(), name);
      if (queued != impl_->waiting.begin() && queued != impl_->waiting.end()) {
        impl_->waiting.erase(queued);
        impl_->waiting.push_front(name);
      }
    }
    if (impl_->answered.wait_until(lock, deadline) == std::cv_status::timeout) {
      it = impl_->names.find(name);
      if (it != impl_->names.end() && it->second.state == Impl::State::done) return it->second.answer;
      return Answer{{}, "Could not resolve host: " + name + " (no answer in time)"};
    }
  }
}

}  // namespace pagewick_core::crawler::resolver
