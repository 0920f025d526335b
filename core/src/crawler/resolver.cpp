#include "pagewick_core/crawler/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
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

std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

struct Resolver::Impl {
  // The state of one name. Guarded by mu.
  enum class State : std::uint8_t { waiting, asking, done };
  struct Entry {
    State state = State::waiting;
    Answer answer;
  };
  // What a c-ares callback needs to file its answer.
  struct Query {
    Impl* impl;
    std::string name;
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
  std::size_t in_flight = 0;                     // guarded by mu
  bool stopping = false;                         // guarded by mu
  std::thread loop;

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Files an answer. Called on the loop thread, from inside c-ares.
  static void on_answer(void* arg, int status, int, ares_addrinfo* result) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    Answer answer;
    if (status == ARES_SUCCESS && result) {
      for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
        std::string address = numeric(node->ai_addr);
        if (!address.empty()) answer.addresses.push_back(std::move(address));
      }
    }
    if (result) ares_freeaddrinfo(result);
    if (answer.addresses.empty()) {
      answer.error = "Could not resolve host: " + query->name + " (" +
                     (status == ARES_SUCCESS ? std::string("no address") : std::string(ares_strerror(status))) + ")";
    }
    Impl& impl = *query->impl;
    std::lock_guard lock(impl.mu);
    --impl.in_flight;
    auto it = impl.names.find(query->name);
    if (it != impl.names.end()) {
      it->second.state = State::done;
      it->second.answer = std::move(answer);
      impl.finished.push_back(query->name);
    }
    impl.forget_oldest();
    impl.answered.notify_all();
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
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    for (;;) {
      std::vector<Query*> start;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        while (in_flight < options.max_in_flight && !waiting.empty()) {
          auto it = names.find(waiting.front());
          if (it != names.end() && it->second.state == State::waiting) {
            it->second.state = State::asking;
            ++in_flight;
            start.push_back(new Query{this, waiting.front()});
          }
          waiting.pop_front();
        }
      }
      // The answer may come at once (a name of /etc/hosts).
      for (Query* query : start) ares_getaddrinfo(channel, query->name.c_str(), nullptr, &hints, &on_answer, query);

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
      const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      const int ready = ::poll(fds.data(), count, wait_ms);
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
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the tries whose time is up
    }
    // Every lookup still under way is answered (as failed) here.
    ares_destroy(channel);
    channel = nullptr;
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

  ares_options opts{};
  opts.timeout = static_cast<int>(i.options.try_timeout.count());
  opts.tries = i.options.tries;
  // The hosts file first, then DNS, as the system resolver does.
  char lookups[] = "fb";
  opts.lookups = lookups;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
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
