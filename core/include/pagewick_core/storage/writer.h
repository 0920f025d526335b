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
// 4. A full channel (4096 operations) makes senders wait: back-pressure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pagewick_core/error.h"
#include "pagewick_core/models.h"
#include "pagewick_core/rt/channel.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage::writer {

inline constexpr std::size_t kChannelCapacity = 4096;
inline constexpr std::size_t kMaxBatch = 512;

// One self-contained write. Kinds that answer carry the promise of a
// one-shot reply; the receiver waits on its future.
struct WriteOp {
  // Inserts or merges the URLs; replies one id per input, in input order.
  struct EnsureUrls {
    std::vector<models::NewUrl> urls;
    std::promise<std::vector<std::int64_t>> reply;
  };
  // Marks up to `limit` queued URLs "fetching", in (depth, id) order.
  struct PopFrontier {
    std::uint64_t limit = 0;
    std::promise<std::vector<models::FrontierItem>> reply;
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

// Applies a batch in one transaction (BEGIN DEFERRED … COMMIT) and answers
// its replies after the commit. At the first failing operation the rest is
// dropped, the transaction rolled back and no reply sent; the error is the
// operation's own. Leaves `batch` empty either way.
Status apply_batch(Db& db, std::vector<WriteOp>& batch);

// The writer thread's body, on any thread that owns the connection: applies
// batches of up to kMaxBatch operations, each batch what is already queued,
// until the channel is closed and drained; then checkpoints the WAL into the
// main file. When a batch fails it closes the channel, drops what is still
// queued unanswered and returns the batch's error.
Status run_loop(Db& db, rt::Channel<WriteOp>& channel);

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
  // Opens or creates the file, brings it to the current format and starts the
  // thread "pagewick-writer". Errors name the file; a file SQLite can only
  // read is refused here.
  static Result<std::pair<Store, WriterHandle>> open(const std::filesystem::path& path);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&& other) noexcept;
  ~Store();

  // Queues an operation, waiting while the channel is full. Error "storage
  // writer has stopped" once the writer has ended; the operation is dropped.
  Status send(WriteOp op) const;
  // Queues SetMeta; does not wait for the commit.
  Status set_meta(std::string key, std::string value) const;
  // Returns once everything sent before it is committed.
  Status flush() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, std::shared_ptr<rt::Channel<WriteOp>> channel)
      : path_(std::move(path)), channel_(std::move(channel)) {}
  std::filesystem::path path_;
  std::shared_ptr<rt::Channel<WriteOp>> channel_;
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

 private:
  friend class Store;
  WriterHandle(std::thread thread, std::future<Status> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  std::thread thread_;
  std::future<Status> result_;
};

}  // namespace pagewick_core::storage::writer
