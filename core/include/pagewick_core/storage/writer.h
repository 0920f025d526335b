#pragma once
// The crawl file's one writer: a thread that owns the read-write connection,
// takes WriteOps from a bounded channel and applies them in batches, one
// transaction per batch.
//
// Invariants:
// 1. Replies are sent only after their batch commits, in batch order.
// 2. A batch commits whole or not at all; a failed batch ends the writer and
//    every reply of it, and of everything still queued, is dropped unsent, so
//    each waiting receiver sees a broken promise instead of blocking.
// 3. Operations of one sender are applied in the order sent.
// 4. A full channel (kChannelCapacity bulk operations or kBulkMaxBytes of
//    rows in them) makes senders wait: back-pressure.
// 5. Operations someone waits on (EnsureUrls, PopFrontier) travel in a lane
//    of their own and are applied ahead of the bulk rows already queued, in
//    short transactions of their own. That keeps dispatch and id lookups
//    off the bulk work's path; it reorders nothing that matters, since
//    inserting URLs, lowering depths and marking queued rows 'fetching'
//    commute with every bulk kind (none of which makes a row 'queued' except
//    RequeueFetching, which callers follow with a flush). That lane is
//    applied in the order sent, except that a pop the rows marked ahead
//    serve is answered at once; a pop that reads the file comes after every
//    EnsureUrls sent before it, so it sees their URLs. One answered at once
//    takes only marked rows shallower than every URL queued by an
//    EnsureUrls not yet committed (those may come first), so that it passes
//    none of them by either.
// 8. An EnsureUrls that gives its URLs ids from memory (Store::take_url_id)
//    commits before, or with, every later operation: any bulk operation
//    sent after it, and any EnsureUrls after it. So a row that names such
//    an id never commits without the URL row it names, and a crash loses
//    both or neither; the ids of a lost URL row are taken again above the
//    file's largest when the file is next opened.
// 6. Bulk rows are collected into large transactions: the writer applies
//    them once enough are queued, once the oldest has waited kBulkMaxDelay,
//    when a Flush is queued, or when the channel closes. Fewer, larger
//    commits write each B-tree page to the WAL far fewer times.
// 7. Once a crawl has popped, each bulk transaction (of kMarkAheadFrom
//    operations or more) also marks the next
//    queued rows 'fetching' (up to 1,024, in (depth, id) order); after its
//    commit a pop takes those first, on the sender's thread when they
//    suffice, so the reply still follows the commit of the marks it reports.
//    They stay the frontier's first rows: a row queued later at a place
//    before the last of them is marked too, in its place. RequeueFetching
//    puts them back and stops the marking ahead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pagewick_core/error.h"
#include "pagewick_core/models.h"
#include "pagewick_core/rt/channel.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage::writer {

// The bulk lane's bound: large, because rows held back and applied in few
// large transactions are what keeps the bytes written near the bytes kept
// (each commit writes every B-tree page it touched once more).
inline constexpr std::size_t kChannelCapacity = 16384;
inline constexpr std::size_t kMaxBatch = 512;
// The lane of operations with a reply. Most senders wait for their answer,
// but one whose URLs all take ids from memory does not, and a sitemap's
// can be 50,000 of them: the lane also holds at most kUrgentMaxBytes of
// URLs (senders wait beyond, a single larger operation still goes in; pops
// never wait on it), else a site's sitemaps could queue millions of URLs
// ahead of the writer.
inline constexpr std::size_t kUrgentCapacity = 1024;
inline constexpr std::size_t kUrgentMaxBytes = 32u << 20;
// Bulk rows are applied once this many are queued (well below the channel's
// capacity, so senders rarely wait), once the bytes their rows hold pass
// kBulkDueBytes, or once the oldest is kBulkMaxDelay old.
inline constexpr std::size_t kBulkDue = 8192;
inline constexpr std::size_t kMaxBulkBatch = 16384;
// Stored HTML and pages of thousands of links make rows large: the lane also
// holds at most kBulkMaxBytes of rows (about: rows, link texts, stored HTML;
// senders wait beyond, a single larger operation still goes in), and is due
// at half of it. Ordinary pages hold about 10 KB each, so their lane is due
// by its count long before.
// Queued rows are memory held beside the pages being analysed: 32 MiB
// (with the writer's cache at 32 MiB) keeps a site of big pages within its
// memory bound, writing about as many bytes as twice that did.
inline constexpr std::size_t kBulkMaxBytes = 32u << 20;
inline constexpr std::size_t kBulkDueBytes = kBulkMaxBytes / 2;
inline constexpr std::chrono::milliseconds kBulkMaxDelay{2000};
// A bulk transaction writes every page it touches to the write-ahead log,
// which must fit the disk beside the file: while the file is small its
// transactions are too (their rows at most a quarter of the file, from
// kMinBulkBatchBytes), and a passive checkpoint follows each commit that
// leaves the log at half the file's size or more (from kMinCheckpointBytes):
// the -wal stays near the file's size.
inline constexpr std::size_t kMinBulkBatchBytes = 1u << 20;
inline constexpr std::int64_t kMinCheckpointBytes = 4 << 20;
// That bound for a file of `file_bytes`, which the work after a crawl keeps
// too.
constexpr std::int64_t log_bound_bytes(std::int64_t file_bytes) {
  return file_bytes / 2 > kMinCheckpointBytes ? file_bytes / 2 : kMinCheckpointBytes;
}
// A bulk transaction of this many operations (a few pages' rows, their
// links among them: milliseconds) runs long enough for a pop to wait on it:
// it marks frontier rows ahead. A crawl's bulk transactions are mostly this
// short, the pops that wait on them cutting them shorter still: marking
// ahead only in those of a thousand operations left the workers without
// URLs half the time.
inline constexpr std::size_t kMarkAheadFrom = 16;
// How long a bulk transaction runs before it gives way to urgent work.
inline constexpr std::chrono::milliseconds kBulkYieldAfter{500};
// The most queued rows one pop with a per-host limit reads.
inline constexpr std::size_t kMaxPopScan = 5000;
// The longest chain of discovered_from links followed to check that a new
// parent closes no loop; a longer one is taken for a loop.
inline constexpr std::size_t kMaxParentWalk = 10000;
// An id request that finds the writer idle waits this long for others to
// share its transaction (a pop never waits), up to this many of them.
inline constexpr std::chrono::microseconds kUrgentGather{1000};
inline constexpr std::size_t kUrgentGatherMost = 16;

// No frontier rank: after every row.
inline constexpr std::uint64_t kNoRank = UINT64_MAX;

// One self-contained write. Kinds that answer carry the promise of a
// one-shot reply; the receiver waits on its future.
struct WriteOp {
  // Inserts or merges the URLs; replies one id per input, in input order.
  // A stored URL takes the smaller depth; one skipped by classification is
  // queued when the new discovery queues it; one without a parent page
  // (not a start URL) takes the new discovery's discovered_from.
  struct EnsureUrls {
    std::vector<models::NewUrl> urls;
    std::promise<std::vector<std::int64_t>> reply;
    // Ids the sender gave from memory (Store::take_url_id), one per URL, to
    // URLs it knows the file does not hold, so that it need not wait for the
    // reply; 0 (or no list): the writer looks the URL up and gives a new one
    // an id of the same count. A given id that the file holds for another
    // URL, or a given URL that it holds under another id, fails the batch.
    std::vector<std::int64_t> ids;
  };
  // Marks up to `limit` queued URLs "fetching", in (depth, id) order. With
  // `per_host` set it looks past the URLs of hosts that already have that
  // many out (`out` counts them per host, and the pop's own items count
  // too), reading at most kMaxPopScan rows, so one host's long queue never
  // hides the other hosts' URLs behind it.
  struct PopFrontier {
    std::uint64_t limit = 0;
    std::promise<std::vector<models::FrontierItem>> reply;
    std::size_t per_host = 0;  // 0: no limit per host
    std::unordered_map<std::string, std::size_t> out;
    // Rows at `deep_from` or deeper (a crawl's sitemap-only URLs) never share
    // a pop with shallower rows, and with `hold_deep` they are left in the
    // queue: the crawl holds them back while pages it fetches may still link
    // to them. `seen_shallow` is the pop's own note.
    std::optional<std::uint32_t> deep_from;
    bool hold_deep = false;
    bool seen_shallow = false;
  };
  struct PutResponse {
    std::unique_ptr<models::ResponseRow> row;
  };
  struct PutPage {
    std::unique_ptr<models::PageRow> row;
  };
  // The replacing kinds first delete the earlier rows of every URL their
  // rows name; an empty list changes nothing.
  struct ReplaceLinks {
    std::vector<models::LinkRecord> rows;
  };
  struct PutRedirects {
    std::vector<models::RedirectRow> rows;
  };
  // Deletes only the earlier rows of the same URL and source: a page's
  // markup and a sitemap each replace their own.
  struct ReplaceHreflang {
    std::vector<models::HreflangRow> rows;
  };
  struct ReplaceExtractions {
    std::vector<models::ExtractionRow> rows;
  };
  struct ReplaceStructuredData {
    std::vector<models::StructuredDataRow> rows;
  };
  struct PutSourceSearch {
    std::vector<models::SourceSearchRow> rows;
  };
  struct ReplaceAccessibility {
    std::vector<models::AccessibilityRow> rows;
  };
  struct SetSegment {
    std::int64_t url_id = 0;
    std::optional<std::string> segment;
  };
  // Also stamps fetched_at with the time the writer applies it.
  struct SetUrlStatus {
    std::int64_t url_id = 0;
    models::UrlStatus status = models::UrlStatus::Done;
    std::optional<models::ResourceType> type;
  };
  // Every "fetching" URL goes back to "queued".
  struct RequeueFetching {};
  struct PutSitemap {
    std::string url;
    std::optional<std::uint16_t> status_code;
    std::optional<std::int64_t> url_count;
    bool is_index = false;
    std::optional<std::string> error;
  };
  struct AddSitemapUrl {
    std::string sitemap_url;
    std::vector<std::int64_t> url_ids;
  };
  struct PutRobots {
    std::string host;
    std::optional<std::string> body;
    std::optional<std::uint16_t> status_code;
  };
  struct PutHostMeta {
    std::string host;
    std::string key;
    std::optional<std::string> value;
  };
  struct SetMeta {
    std::string key;
    std::string value;
  };
  // Its reply means every operation sent before it is committed.
  struct Flush {
    std::promise<void> reply;
  };

  using Kind =
      std::variant<EnsureUrls, PopFrontier, PutResponse, PutPage, ReplaceLinks, PutRedirects,
                   ReplaceHreflang, ReplaceExtractions, ReplaceStructuredData, PutSourceSearch,
                   ReplaceAccessibility, SetSegment, SetUrlStatus, RequeueFetching, PutSitemap,
                   AddSitemapUrl, PutRobots, PutHostMeta, SetMeta, Flush>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, WriteOp>)
  WriteOp(K&& op) : kind(std::forward<K>(op)) {}  // NOLINT: implicit by design

  Kind kind;
};

class PrePopped;

// About the memory an EnsureUrls of these URLs (with their ids given) holds
// while queued: what kUrgentMaxBytes bounds.
std::size_t ensure_urls_bytes(std::span<const models::NewUrl> urls);

// The writer's inbox: two bounded first-in first-out lanes under one lock.
// Thread-safe: any number of senders, one receiver (the writer).
class WriteQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteQueue(std::size_t bulk_capacity = kChannelCapacity,
                      std::size_t urgent_capacity = kUrgentCapacity,
                      std::chrono::milliseconds bulk_max_delay = kBulkMaxDelay,
                      std::function<bool()> hold_bulk = nullptr,
                      std::chrono::microseconds urgent_gather = std::chrono::microseconds{0});
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  ~WriteQueue();

  // Whether the operation goes ahead of the bulk rows.
  static bool is_urgent(const WriteOp& op);

  // A pop that the rows marked ahead can serve is answered here at once.
  // Waits while the operation's lane is full (its count, or the bytes its
  // rows or URLs hold). False when the queue is (or gets) closed: the
  // operation is dropped.
  bool send(WriteOp op);
  // A place in the urgent lane booked for one operation of about `bytes`
  // (ensure_urls_bytes), sent later without waiting: by a sender that holds
  // a lock other senders need. With `wait`, waits while the lane is full;
  // false when the lane is full (without `wait`) or the queue is closed.
  // Every place booked is sent (send_booked) or given back (unbook).
  bool book(std::size_t bytes, bool wait);
  void unbook(std::size_t bytes);
  // Sends an urgent operation in a place booked for `booked` bytes; never
  // waits. False when the queue is closed: the operation is dropped.
  bool send_booked(WriteOp op, std::size_t booked);
  // Wakes every waiter; later sends fail. Idempotent.
  void close();
  bool is_closed() const;
  std::size_t size() const;

  // The writer's side: waits until urgent operations are queued or the bulk
  // lane is due (kBulkDue queued, the oldest older than the delay, a Flush
  // queued, or the queue closed), then moves into `out` either every urgent
  // operation (at most kMaxBatch) or bulk ones (at most kMaxBulkBatch), never
  // both. Urgent ones come first whenever any are queued. 0 only once the
  // queue is closed and drained.
  std::size_t next_batch(std::vector<WriteOp>& out);
  // The most bytes of rows one bulk batch takes (at least one operation),
  // and the bytes at which the bulk lane is due; at most kBulkDueBytes.
  // Until set, a batch takes what is queued and is due at kBulkDueBytes.
  void set_bulk_batch_bytes(std::size_t bytes);
  // Without waiting: whether urgent operations are queued, and taking them
  // (at most kMaxBatch), for a bulk transaction that gives way to them.
  bool has_urgent() const;
  std::size_t take_urgent(std::vector<WriteOp>& out);
  // The same for the PopFrontier operations among them, in order; the test
  // takes no lock.
  bool has_pops() const;
  std::size_t take_pops(std::vector<WriteOp>& out);
  // Drops everything queued (its promises break). For a writer that failed.
  void drop_all();
  // The frontier rows the writer marked ahead for pops.
  PrePopped& pre_popped() { return *pre_popped_; }
  // The EnsureUrls sent and not yet committed (queued, or in the writer's
  // open transaction): the frontier rank (a depth + 1, 0 for none) of the
  // shallowest URL they queue, kNoRank when none. A pop answered from the
  // rows marked ahead takes only rows shallower than that. The writer counts
  // the first n settled after their commit, once the rows they marked are
  // among the ready ones (they commit in the order sent).
  std::uint64_t unsettled_rank() const;
  void settled(std::size_t n);
  // The count URL ids are taken from, by senders and the writer alike.
  std::int64_t take_url_id() { return next_url_id_.fetch_add(1, std::memory_order_relaxed); }
  void set_next_url_id(std::int64_t id) { next_url_id_.store(id, std::memory_order_relaxed); }

 private:
  bool bulk_due(Clock::time_point now) const;  // under mu_
  // Whether the lane has room for one more operation of `bytes`; under mu_.
  bool has_room(bool urgent, std::size_t bytes) const;
  // Queues the operation in its lane, room or not; under mu_.
  void push(WriteOp op, bool urgent, std::size_t bytes);
  // Moves at most kMaxBatch urgent operations into `out`; under mu_.
  std::size_t move_urgent(std::vector<WriteOp>& out);

  const std::size_t bulk_capacity_;
  const std::size_t urgent_capacity_;
  const std::chrono::milliseconds bulk_max_delay_;
  const std::function<bool()> hold_bulk_;  // see WriterOptions
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable ready_;
  std::deque<WriteOp> urgent_;                  // guarded by mu_
  std::deque<WriteOp> bulk_;                    // guarded by mu_
  std::deque<Clock::time_point> bulk_arrived_;  // guarded by mu_; one per bulk_ entry
  std::size_t bulk_bytes_ = 0;                  // held by bulk_'s rows; guarded by mu_
  std::size_t urgent_bytes_ = 0;                // held by urgent_'s URLs; guarded by mu_
  std::size_t urgent_booked_ = 0;               // places booked in urgent_; guarded by mu_
  std::size_t urgent_booked_bytes_ = 0;         // their bytes; guarded by mu_
  std::size_t batch_bytes_ = SIZE_MAX;          // no bound until set; guarded by mu_
  std::size_t flushes_ = 0;                     // Flush operations in bulk_; guarded by mu_
  std::atomic<std::size_t> pops_{0};            // PopFrontier operations in urgent_; written under mu_
  std::deque<std::uint64_t> unsettled_;         // per EnsureUrls sent, not committed: its rank; guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  Clock::time_point urgent_since_{};            // when urgent_ last became non-empty; guarded by mu_
  const std::chrono::microseconds urgent_gather_;
  const std::unique_ptr<PrePopped> pre_popped_;
  std::atomic<std::int64_t> next_url_id_{1};
};

// A test's way to hold the writer's bulk work up, as a huge batch or a busy
// disk would: while `hold_bulk` answers true (it is asked under the queue's
// lock, so it must only read a flag), bulk rows stay queued and only urgent
// operations are applied; once the queue is closed they go through anyway.
struct WriterOptions {
  std::function<bool()> hold_bulk;
  // A crawl run's writer: the indexes only reads after the crawl need
  // (migrations::kAfterCrawlIndexes) are dropped when the file opens. Every
  // later create_schema builds them again: the audit's, and that of any open
  // through open_for_read, so a run killed before its audit heals on open.
  bool drop_after_crawl_indexes = false;
  // A test's way to make a small crawl's writer behave as a large one's:
  // bulk rows applied sooner, and shorter bulk transactions marking rows
  // ahead for pops.
  std::chrono::milliseconds bulk_max_delay = kBulkMaxDelay;
  std::size_t mark_ahead_from = kMarkAheadFrom;
  // The caller holds the file's write lock for longer than the writer runs
  // (a crawl run, whose audit follows); else the writer takes it itself.
  bool lock_held_by_caller = false;
  // The caller copies the write-ahead log into the file once the writer
  // ended (a crawl run, whose audit does it beside its first steps): the
  // writer's end leaves the log as it is, unless it holds more than 256 MB.
  // The caller keeps a connection of its own open across the writer's
  // close, which would copy it otherwise.
  bool leave_log_to_caller = false;
};

// Makes the virtual tables the operations read known to `db`, once per
// connection: Store::open does it for the writer's own; a caller of
// apply_batch or apply_some on a connection of its own does it first.
Status add_writer_modules(Db& db);

// Applies a batch in one transaction (BEGIN DEFERRED … COMMIT) and answers
// its replies after the commit. At the first failing operation the rest is
// dropped, the transaction rolled back and no reply sent; the error is the
// operation's own. Leaves `batch` empty either way.
Status apply_batch(Db& db, std::vector<WriteOp>& batch);
// The same from batch[from] on, stopping after any operation for which
// `yield` (when set) answers true: commits what it applied, answers its
// replies and returns the index of the first operation not applied. Clears
// `batch` once it is all applied, or on failure.
Result<std::size_t> apply_some(Db& db, std::vector<WriteOp>& batch, std::size_t from,
                               const std::function<bool()>& yield);

// The writer thread's body, on any thread that owns the connection: applies
// the batches WriteQueue::next_batch gives, each in one transaction, until
// the queue is closed and drained; then checkpoints the WAL into the main
// file, unless `copy_log` is false and the log is small. When a batch fails
// it closes the queue, drops what is still queued unanswered and returns
// the batch's error; so it does, with "the crawl file was deleted or moved",
// once the file's path no longer names it (what it committed is in the file
// wherever it went, nothing is made at the path).
Status run_loop(Db& db, WriteQueue& queue, bool copy_log = true);

// Waits for a one-shot reply; `dropped` is the error when the writer let the
// promise go unanswered.
template <typename T>
Result<T> await_reply(std::future<T>& reply, std::string_view dropped) {
  try {
    if constexpr (std::is_void_v<T>) {
      reply.get();
      return ok();
    } else {
      return reply.get();
    }
  } catch (const std::future_error&) {
    return Error::storage(std::string(dropped));
  }
}

class WriterHandle;

// The sending side of a crawl file's writer.
// Thread-safe: any number of threads send through one Store at once.
// Dropping the Store closes the channel; the writer applies what is queued,
// checkpoints the WAL into the main file and ends.
class Store {
 public:
  // Opens or creates the file, takes its write lock (unless the caller
  // holds it), brings it to the current format and starts the thread
  // "pagewick-writer", which keeps the lock until its connection closed.
  // Errors name the file; a file SQLite can only read is refused here, one
  // another writer holds is busy.
  static Result<std::pair<Store, WriterHandle>> open(const std::filesystem::path& path,
                                                     WriterOptions options = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&& other) noexcept;
  ~Store();

  // Queues an operation, waiting while the channel is full. Error "storage
  // writer has stopped" once the writer has ended; the operation is dropped.
  Status send(WriteOp op) const;
  // A place booked in the lane of URL-id requests (WriteQueue::book), given
  // back when dropped unsent.
  class Place {
   public:
    Place(Place&& other) noexcept : channel_(std::move(other.channel_)), bytes_(other.bytes_) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class Store;
    Place(std::shared_ptr<WriteQueue> channel, std::size_t bytes) : channel_(std::move(channel)), bytes_(bytes) {}
    std::shared_ptr<WriteQueue> channel_;
    std::size_t bytes_;
  };
  // Books a place for an EnsureUrls of these URLs (or of some of them),
  // waiting while the lane is full. Error "storage writer has stopped" once
  // the writer has ended.
  Result<Place> book(std::span<const models::NewUrl> urls) const;
  // The same without waiting: none while the lane is full (or the writer
  // has ended).
  std::optional<Place> try_book(std::span<const models::NewUrl> urls) const;
  // Queues the EnsureUrls in the place booked for it; never waits. Error
  // "storage writer has stopped" once the writer has ended.
  Status send(WriteOp::EnsureUrls op, Place place) const;
  // Queues SetMeta; does not wait for the commit.
  Status set_meta(std::string key, std::string value) const;
  // Returns once everything sent before it is committed.
  Status flush() const;
  // An id for a URL the caller knows the file does not hold, to give it in
  // an EnsureUrls (see there). Ids are taken in increasing order from above
  // the file's largest at open; the writer takes the ids of the new URLs it
  // is sent without one from the same count, so no two URLs share one. An
  // id whose EnsureUrls never commits is left unused.
  std::int64_t take_url_id() const;

  const std::filesystem::path& path() const { return path_; }

  // Frontier rows committed as 'fetching' ahead of the pops that will take
  // them: still waiting to be crawled, though the file no longer says
  // 'queued'.
  std::size_t marked_ahead() const;

 private:
  Store(std::filesystem::path path, std::shared_ptr<WriteQueue> channel)
      : path_(std::move(path)), channel_(std::move(channel)) {}
  std::filesystem::path path_;
  std::shared_ptr<WriteQueue> channel_;
};

// The writer thread's join handle. Owners drop the Store first, then join.
// A handle dropped unjoined detaches: the thread still finishes when the
// Store goes, and its error is logged.
class WriterHandle {
 public:
  WriterHandle(WriterHandle&&) noexcept = default;
  WriterHandle& operator=(WriterHandle&&) noexcept;
  ~WriterHandle();

  // Blocks until the thread ends: success, the error that stopped it, or
  // "storage writer thread panicked".
  Status join();
  // After join(): the longest the writer waited for a lock another
  // connection held.
  std::chrono::milliseconds longest_lock_wait() const;

 private:
  friend class Store;
  WriterHandle(std::thread thread, std::future<Status> result, std::shared_ptr<std::atomic<std::int64_t>> waited_ms)
      : thread_(std::move(thread)), result_(std::move(result)), waited_ms_(std::move(waited_ms)) {}
  std::thread thread_;
  std::future<Status> result_;
  std::shared_ptr<std::atomic<std::int64_t>> waited_ms_;  // written by the thread before it ends
};

}  // namespace pagewick_core::storage::writer
