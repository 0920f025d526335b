#include "pagewick_core/parser/html.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <unordered_map>

#include "pagewick_core/log.h"
#include "pagewick_core/parser/budget.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/text/metrics.h"

namespace pagewick_core::parser::html {

namespace {

using text::chars::ascii_lower;
using text::chars::equals_ascii_ci;

// Every allocation of one parse comes from this arena and is released with
// it, which is what frees the gumbo output: gumbo_destroy_output is never
// called (it would walk the tree recursively, and deep trees are exactly
// what hostile pages build). Small allocations are bumped out of blocks:
// 32 KiB blocks, of which a per-thread pool keeps a few for the next page
// and a bounded pool shared by the threads some more, so a worker does not
// pay fresh pages of memory for every document; a big page's tree goes on
// in blocks mapped from the system, of which the shared pool keeps a few
// and unmaps the rest with the tree, so its tens of megabytes go back at
// once instead of staying in the worker's heap. Large allocations (the
// growing buffers of long texts and attributes) go to malloc and back as
// gumbo frees them.
//
// The arena is also the parse budget's backstop: when what it holds would
// pass its limit, or the parse has used up its processor time, it jumps out
// of gumbo (see parse_within), whose state lives entirely in the arena and
// is dropped with it.
class Arena {
 public:
  Arena(std::size_t limit_bytes, std::uint32_t limit_cpu_ms)
      : limit_bytes_(limit_bytes), limit_cpu_ns_(std::int64_t{limit_cpu_ms} * 1'000'000) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  void* allocate(std::size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (overflow_ != nullptr) {
      if (bytes() + n > limit_bytes_) std::longjmp(*overflow_, 1);
      // Reading the clock costs a system call: once every so many allocations
      // (gumbo allocates for every token) is often enough.
      if (++allocations_ % kAllocationsPerClockRead == 0 && thread_cpu_ns() > deadline_ns_) {
        std::longjmp(*overflow_, 1);
      }
    }
    if (n >= kLargeBytes) {
      void* p = checked(std::malloc(n));
      large_.emplace(p, n);
      large_bytes_ += n;
      return p;
    }
    if (n > left_) {
      if (blocks_.size() * kBlockBytes < kMapAfterBytes) {
        blocks_.push_back(pool().take());
        next_ = blocks_.back();
        left_ = kBlockBytes;
      } else {
        char* b = take_mapped();
        mapped_.push_back(b);
        next_ = b;
        left_ = kMappedBlockBytes;
      }
      block_begin_ = next_;
    }
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

  void deallocate(void* p) {
    if (p == nullptr || large_.empty()) return;
    // gumbo frees most things soon after taking them (a token's buffers):
    // those lie in the block being filled, and need no look-up.
    if (auto* c = static_cast<char*>(p); c >= block_begin_ && c < next_) return;
    if (auto it = large_.find(p); it != large_.end()) {
      large_bytes_ -= it->second;
      large_.erase(it);
      std::free(p);
    }
  }

  // Bytes held now.
  std::size_t bytes() const {
    return blocks_.size() * kBlockBytes + mapped_.size() * kMappedBlockBytes + large_bytes_;
  }

  // Where allocate() jumps when the tree grows too large or the time is up;
  // nullptr: nowhere. The first target starts the clock: the time is the
  // page's, shared by every attempt on a shorter text, not granted anew to
  // each.
  void jump_on_overflow(std::jmp_buf* target) {
    overflow_ = target;
    if (target != nullptr && deadline_ns_ == 0) deadline_ns_ = thread_cpu_ns() + limit_cpu_ns_;
  }

  void release() {
    for (char* b : blocks_) pool().give(b);
    blocks_.clear();
    for (char* b : mapped_) give_mapped(b);
    mapped_.clear();
    for (auto& [p, n] : large_) std::free(p);
    large_.clear();
    large_bytes_ = 0;
    next_ = nullptr;
    block_begin_ = nullptr;
    left_ = 0;
  }

 private:
  // gumbo's structures hold nothing wider than pointers and size_t; most of
  // its allocations are a few bytes, so rounding to 16 would waste a fifth.
  static constexpr std::size_t kAlign = alignof(void*);
  static constexpr std::size_t kBlockBytes = 32 * 1024;
  static constexpr std::size_t kLargeBytes = 8 * 1024;
  // The tree of an ordinary page of some tens of KB fits the pooled blocks.
  static constexpr std::size_t kPooledBlocks = 16;
  // Past this, a tree is a big page's: its blocks are mapped (a few hundred
  // KB of text; unmapping costs every thread of the process a moment, so
  // ordinary pages stay in the heap).
  static constexpr std::size_t kMapAfterBytes = 4 * 1024 * 1024;
  // One huge page each: a big tree is written into fresh memory as it
  // grows, and faulted in 4 KiB at a time that was about half of all page
  // faults of a crawl of openjdk's javadoc (each a trap into the system).
  static constexpr std::size_t kMappedBlockBytes = 2 * 1024 * 1024;
  // Kept for the next trees, of any thread: 4 MB and 4 MB (with 12 and 8 MB
  // the javadoc crawl faulted about 5% less, but its peak rose with them).
  static constexpr std::size_t kSharedBlocks = 128;
  static constexpr std::size_t kSharedMappedBlocks = 2;
  static_assert(alignof(GumboNode) <= kAlign && alignof(GumboOutput) <= kAlign);
  static constexpr std::uint64_t kAllocationsPerClockRead = 1024;

  static std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  // A block aligned to its size, so that the system may back it with one
  // huge page (asked for, not required: where the system gives none, the
  // block is faulted in page by page).
  static char* map_block() {
    const std::size_t span = 2 * kMappedBlockBytes;
    void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();  // as checked(): no memory, no way on
    auto* base = static_cast<char*>(m);
    const auto at = reinterpret_cast<std::uintptr_t>(base);
    char* block = base + ((kMappedBlockBytes - at % kMappedBlockBytes) % kMappedBlockBytes);
    if (block > base) ::munmap(base, static_cast<std::size_t>(block - base));
    if (char* end = block + kMappedBlockBytes; end < base + span) {
      ::munmap(end, static_cast<std::size_t>(base + span - end));
    }
#if defined(MADV_HUGEPAGE)
    (void)::madvise(block, kMappedBlockBytes, MADV_HUGEPAGE);
#endif
    return block;
  }

  static void* checked(void* p) {
    // Nothing can be unwound through gumbo's C frames; without memory the
    // process cannot go on anyway.
    if (p == nullptr) std::abort();
    return p;
  }

  // Blocks a tree let go of, kept for the next trees on any thread: a
  // block taken afresh is faulted in (and cleared) page by page as the tree
  // grows into it, and the heap or the system takes it back once freed (a
  // trim or an unmapping, which stops every thread of the process for a
  // moment). On openjdk's javadoc, the tree of every page from about 50 KB
  // on went through that (a sixth of the crawl's page faults, each a trap
  // into the system). Few are kept: they count to the resident size like a
  // tree.
  struct SharedBlocks {
    std::mutex lock;
    std::vector<char*> free;
    std::size_t kept;
    char* take() {
      std::lock_guard hold(lock);
      if (free.empty()) return nullptr;
      char* b = free.back();
      free.pop_back();
      return b;
    }
    bool give(char* b) {
      std::lock_guard hold(lock);
      if (free.size() >= kept) return false;
      if (free.capacity() == 0) free.reserve(kept);
      free.push_back(b);
      return true;
    }
  };

  // Both kinds live as long as the process: a thread may release a tree
  // while it ends.
  static SharedBlocks& shared_blocks() {
    static auto* blocks = new SharedBlocks{{}, {}, kSharedBlocks};
    return *blocks;
  }
  static SharedBlocks& shared_mapped_blocks() {
    static auto* blocks = new SharedBlocks{{}, {}, kSharedMappedBlocks};
    return *blocks;
  }

  static char* take_mapped() {
    if (char* b = shared_mapped_blocks().take()) return b;
    return map_block();
  }
  static void give_mapped(char* b) {
    if (!shared_mapped_blocks().give(b)) ::munmap(b, kMappedBlockBytes);
  }

  // Each thread keeps a few blocks of its own, which an ordinary page's tree
  // fits, and shares the rest.
  struct Pool {
    std::vector<char*> free;
    ~Pool() {
      for (char* b : free) {
        if (!shared_blocks().give(b)) std::free(b);
      }
    }
    char* take() {
      if (free.empty()) {
        if (char* b = shared_blocks().take()) return b;
        return static_cast<char*>(checked(std::malloc(kBlockBytes)));
      }
      char* b = free.back();
      free.pop_back();
      return b;
    }
    void give(char* b) {
      if (free.size() < kPooledBlocks) {
        free.push_back(b);
      } else if (!shared_blocks().give(b)) {
        std::free(b);
      }
    }
  };

  static Pool& pool() {
    thread_local Pool p;
    return p;
  }

  std::vector<char*> blocks_;  // from the pool and the heap
  std::vector<char*> mapped_;  // each kMappedBlockBytes
  char* block_begin_ = nullptr;  // of the block being filled
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::unordered_map<void*, std::size_t> large_;
  std::size_t large_bytes_ = 0;
  std::size_t limit_bytes_;
  std::int64_t limit_cpu_ns_;
  std::int64_t deadline_ns_ = 0;
  std::uint64_t allocations_ = 0;
  std::jmp_buf* overflow_ = nullptr;
};

void* arena_allocate(void* arena, std::size_t n) { return static_cast<Arena*>(arena)->allocate(n); }
void arena_deallocate(void* arena, void* p) { static_cast<Arena*>(arena)->deallocate(p); }

// Runs gumbo with the arena; nullptr when the arena overflowed or the time
// ran out. Between the
// setjmp and the jump there are only gumbo's C frames and the allocation
// callbacks, none holding anything to destroy, so the jump skips no
// destructor; the arena is then released as a whole.
GumboOutput* parse_within(Arena& arena, const char* text, std::size_t size) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &arena_allocate;
  options.deallocator = &arena_deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  std::jmp_buf overflow;
  if (setjmp(overflow) != 0) {
    arena.jump_on_overflow(nullptr);
    arena.release();
    return nullptr;
  }
  arena.jump_on_overflow(&overflow);
  GumboOutput* out = gumbo_parse_with_options(&options, text, size);
  arena.jump_on_overflow(nullptr);
  return out;
}

}  // namespace

struct Document::Tree {
  explicit Tree(const ParseLimits& limits) : arena(limits.max_tree_bytes, limits.max_parse_cpu_ms) {}
  std::string owned;      // the text parsed, unless the caller's is
  std::string_view text;  // gumbo's positions and original texts point into it
  Arena arena;            // owns every byte of output
  GumboOutput* output = nullptr;
  bool truncated = false;
  std::size_t parsed_bytes = 0;  // of the page's own text
};

namespace {

// A noscript element's content, taken out of the text gumbo parses.
struct NoscriptText {
  std::size_t at;            // in the text gumbo parses: just after the start tag
  std::size_t source_bytes;  // of the page's text
  std::string text;
};

// The input stream's preprocessing, which gumbo would have applied to a
// content: newlines normalised, NULs and ill-formed bytes replaced.
std::string input_stream_text(std::string_view content) {
  std::string t = text::chars::to_valid_utf8(content);
  std::string norm;
  norm.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else if (t[i] == '\0') {
      norm.append("\xEF\xBF\xBD");
    } else {
      norm.push_back(t[i]);
    }
  }
  return norm;
}

// The text as a browser with scripting on tokenizes it: where such a
// browser reads a noscript element's content as text, gumbo (whose
// scripting flag is off) would parse it as markup, and a pixel's <img> in
// the head would end the head. So the content is cut out before gumbo sees
// it and hung back under the element afterwards as one text node: the tree
// is the one the browser builds.
std::string without_noscript_texts(std::string_view html, const std::vector<budget::TextRange>& ranges,
                                   std::vector<NoscriptText>& texts) {
  std::string out;
  out.reserve(html.size());
  std::size_t from = 0;
  for (const budget::TextRange& r : ranges) {
    out.append(html.substr(from, r.begin - from));
    std::string_view content = html.substr(r.begin, r.end - r.begin);
    if (!content.empty()) texts.push_back({out.size(), content.size(), input_stream_text(content)});
    from = r.end;
  }
  out.append(html.substr(from));
  return out;
}

// Hangs each cut-out content under its noscript element, as its only child;
// with `covered`, the element holds the comment that stood in for the
// content, which the text replaces. Answers how many were hung.
std::size_t restore_noscript_texts(GumboOutput* output, const char* text, Arena& arena,
                                   const std::vector<NoscriptText>& texts, bool covered = false) {
  std::size_t hung = 0;
  // The contents are in text order; the elements may be not (fostered out
  // of a table, a noscript comes before it).
  walk(output->document, [&](const GumboNode* n) {
    if (!is_element(n)) return false;
    const GumboElement& e = n->v.element;
    if (e.tag != GUMBO_TAG_NOSCRIPT || e.tag_namespace != GUMBO_NAMESPACE_HTML || e.original_tag.data == nullptr) {
      return true;
    }
    auto at = static_cast<std::size_t>(e.original_tag.data + e.original_tag.length - text);
    auto it = std::lower_bound(texts.begin(), texts.end(), at,
                               [](const NoscriptText& t, std::size_t v) { return t.at < v; });
    if (it == texts.end() || it->at != at) return false;
    if (covered ? e.children.length != 1 || static_cast<const GumboNode*>(e.children.data[0])->type != GUMBO_NODE_COMMENT
                : e.children.length != 0) {
      return false;
    }
    const NoscriptText& t = *it;
    auto* node = static_cast<GumboNode*>(arena.allocate(sizeof(GumboNode)));
    *node = GumboNode{};
    bool blank = std::all_of(t.text.begin(), t.text.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\f';
    });
    node->type = blank ? GUMBO_NODE_WHITESPACE : GUMBO_NODE_TEXT;
    node->parent = const_cast<GumboNode*>(n);
    node->index_within_parent = 0;
    char* copy = static_cast<char*>(arena.allocate(t.text.size() + 1));
    std::memcpy(copy, t.text.c_str(), t.text.size() + 1);
    node->v.text.text = copy;
    node->v.text.original_text = {text + t.at, 0};
    node->v.text.start_pos = {0, 0, static_cast<unsigned>(t.at)};
    auto** slots = static_cast<void**>(arena.allocate(sizeof(void*)));
    slots[0] = node;
    auto& kids = const_cast<GumboVector&>(e.children);
    kids.data = slots;
    kids.length = 1;
    kids.capacity = 1;
    ++hung;
    return false;
  });
  return hung;
}

// A comment as long as the content it covers, which it takes the place of
// for the tree builder: a comment leaves the insertion mode as it was, as
// the content cut out would, and goes under the open noscript element.
constexpr std::string_view kCoverOpen = "<!--";
constexpr std::string_view kCoverClose = "-->";
constexpr std::size_t kCoverMinBytes = kCoverOpen.size() + kCoverClose.size();

// The contents in the parsed prefix, each covered in `text` by a comment
// when every one is long enough for one; their texts go to `texts` and what
// they held to `saved`. False, with `text` unchanged, when one is too short.
bool cover_noscript_texts(char* text, std::size_t size, const std::vector<budget::TextRange>& ranges,
                          std::vector<NoscriptText>& texts, std::vector<std::string>& saved) {
  for (const budget::TextRange& r : ranges) {
    if (r.end > size) return false;
    if (r.end > r.begin && r.end - r.begin < kCoverMinBytes) return false;
  }
  for (const budget::TextRange& r : ranges) {
    if (r.end == r.begin) continue;
    const std::string_view content(text + r.begin, r.end - r.begin);
    texts.push_back({r.begin, content.size(), input_stream_text(content)});
    saved.emplace_back(content);
    std::memcpy(text + r.begin, kCoverOpen.data(), kCoverOpen.size());
    std::memset(text + r.begin + kCoverOpen.size(), ' ', content.size() - kCoverMinBytes);
    std::memcpy(text + r.end - kCoverClose.size(), kCoverClose.data(), kCoverClose.size());
  }
  return true;
}

void uncover_noscript_texts(char* text, const std::vector<NoscriptText>& texts, const std::vector<std::string>& saved) {
  for (std::size_t i = 0; i < texts.size(); ++i) std::memcpy(text + texts[i].at, saved[i].data(), saved[i].size());
}

void log_cut(std::size_t parsed, std::size_t size) {
  log::get("pagewick_core::parser::html")
      ->info("parse budget reached: building the tree from the first {} of {} bytes", parsed, size);
}

}  // namespace

Document::Document(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view html, const ParseLimits& limits) { return parse(html, limits, false); }

Document Document::parse_in_place(std::string_view html, const ParseLimits& limits) {
  return parse(html, limits, true);
}

Document Document::parse_in_place_writable(std::string& html, const ParseLimits& limits) {
  return parse(html, limits, true, html.data());
}

Document Document::parse(std::string_view html, const ParseLimits& limits, bool in_place, char* writable) {
  budget::Estimate est = budget::estimate(html, limits.budget);
  auto tree = std::make_unique<Tree>(limits);
  std::vector<NoscriptText> noscript;
  if (!est.noscript_texts.empty() && writable != nullptr) {
    // The contents are covered where they stand instead of cut out of a
    // copy of the page. The tree is taken only when each content's comment
    // went under its own noscript element, as the only child, where the
    // text replaces it: then it is the tree of the copy. Otherwise (or when
    // the whole prefix does not fit the limits) the copy is parsed.
    std::vector<std::string> saved;
    if (cover_noscript_texts(writable, est.affordable_bytes, est.noscript_texts, noscript, saved)) {
      tree->text = html.substr(0, est.affordable_bytes);
      tree->output = parse_within(tree->arena, tree->text.data(), tree->text.size());
      uncover_noscript_texts(writable, noscript, saved);
      if (tree->output != nullptr &&
          restore_noscript_texts(tree->output, tree->text.data(), tree->arena, noscript, true) == noscript.size()) {
        tree->parsed_bytes = tree->text.size();
        tree->truncated = est.affordable_bytes < html.size();
        if (tree->truncated) log_cut(tree->parsed_bytes, html.size());
        return Document(std::move(tree));
      }
      tree->output = nullptr;
      tree->arena.release();
    }
    noscript.clear();
  }
  if (!est.noscript_texts.empty()) {
    tree->owned = without_noscript_texts(html.substr(0, est.affordable_bytes), est.noscript_texts, noscript);
    tree->text = tree->owned;
  } else if (in_place) {
    tree->text = html.substr(0, est.affordable_bytes);
  } else {
    tree->owned.assign(html.substr(0, est.affordable_bytes));
    tree->text = tree->owned;
  }
  std::size_t size = tree->text.size();
  // The estimate bounds the cost from above for every pattern known to be
  // costly; where gumbo still needs more memory or time than allowed, half
  // as much text is tried.
  while ((tree->output = parse_within(tree->arena, tree->text.data(), size)) == nullptr) {
    size /= 2;
  }
  const bool halved = size < tree->text.size();
  tree->text = tree->text.substr(0, size);
  if (!noscript.empty()) restore_noscript_texts(tree->output, tree->text.data(), tree->arena, noscript);
  tree->parsed_bytes = size;
  for (const NoscriptText& t : noscript) {
    if (t.at <= size) tree->parsed_bytes += t.source_bytes;
  }
  tree->truncated = halved || est.affordable_bytes < html.size();
  if (tree->truncated) log_cut(tree->parsed_bytes, html.size());
  return Document(std::move(tree));
}

const GumboNode* Document::node() const { return tree_->output->document; }
const GumboNode* Document::root() const { return tree_->output->root; }
bool Document::truncated() const { return tree_->truncated; }
std::size_t Document::parsed_bytes() const { return tree_->parsed_bytes; }
std::size_t Document::memory_bytes() const { return tree_->arena.bytes() + tree_->owned.capacity(); }

namespace {

// Whether the NUL-terminated text is name, read no further than it must
// (every element is asked for several attributes, most of them absent).
bool names(const char* text, std::string_view name) {
  for (char c : name) {
    if (*text != c || c == '\0') return false;
    ++text;
  }
  return *text == '\0';
}

}  // namespace

std::optional<std::string_view> attribute(const GumboNode* element, std::string_view name) {
  if (!is_element(element)) return std::nullopt;
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && names(a->name, name)) return a->value;
  }
  return std::nullopt;
}

bool has_attribute(const GumboNode* element, std::string_view name) {
  return attribute(element, name).has_value();
}

std::string local_name(const GumboNode* element) {
  if (!is_element(element)) return {};
  const GumboElement& e = element->v.element;
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && piece.data != nullptr) {
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
  }
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  std::string name(piece.data == nullptr ? "" : std::string_view(piece.data, piece.length));
  for (char& c : name) c = ascii_lower(c);
  return name;
}

std::string element_text(const GumboNode* node) {
  if (is_text(node)) return text::collapse_whitespace(node->v.text.text);
  std::string raw;
  walk(
      node,
      [&](const GumboNode* n) {
        if (is_text(n)) {
          raw.append(n->v.text.text);
          return false;
        }
        if (hides_content(n)) return false;
        if (separates_words(n)) raw.push_back(' ');
        return true;
      },
      [&](const GumboNode* n) {
        if (separates_words(n)) raw.push_back(' ');
      });
  return text::collapse_whitespace(raw);
}

std::vector<std::vector<std::string>> select_texts(const Document& doc, std::span<const GumboTag> tags) {
  // One walk: the texts inside matching elements gather in one buffer, and
  // each element's text is the part added while it was open. Nested matches
  // (hostile pages nest thousands) cost their text, not a walk each.
  struct Selection {
    std::vector<std::size_t> starts;  // of the open matching elements
    std::vector<std::string> texts;   // in document order, empty ones included
    std::vector<std::size_t> slots;
  };
  std::vector<Selection> selections(tags.size());
  std::string gathered;
  std::size_t open = 0;  // matching elements open, of every tag
  // Hidden content is not descended into: its text is not shown, and a
  // template's elements are not the page's.
  walk(
      doc.node(),
      [&](const GumboNode* n) {
        if (is_text(n)) {
          if (open > 0) gathered.append(n->v.text.text);
          return false;
        }
        if (!is_element(n) || hides_content(n)) return false;
        if (open > 0 && separates_words(n)) gathered.push_back(' ');
        for (std::size_t k = 0; k < tags.size(); ++k) {
          if (!is_tag(n, tags[k])) continue;
          Selection& s = selections[k];
          s.starts.push_back(gathered.size());
          s.slots.push_back(s.texts.size());
          s.texts.emplace_back();
          ++open;
        }
        return true;
      },
      [&](const GumboNode* n) {
        if (open > 0 && separates_words(n)) gathered.push_back(' ');
        bool closed = false;
        for (std::size_t k = 0; k < tags.size(); ++k) {
          if (!is_tag(n, tags[k])) continue;
          Selection& s = selections[k];
          s.texts[s.slots.back()] = text::collapse_whitespace(std::string_view(gathered).substr(s.starts.back()));
          s.starts.pop_back();
          s.slots.pop_back();
          --open;
          closed = true;
        }
        if (closed && open == 0) gathered.clear();
      });
  std::vector<std::vector<std::string>> out;
  out.reserve(tags.size());
  for (Selection& s : selections) {
    std::erase_if(s.texts, [](const std::string& t) { return t.empty(); });
    out.push_back(std::move(s.texts));
  }
  return out;
}

std::vector<std::string> select_texts(const Document& doc, GumboTag tag) {
  return std::move(select_texts(doc, std::span<const GumboTag>(&tag, 1)).front());
}

namespace {

// Text below these is never visible page text.
bool hides_text(const GumboNode* n) {
  switch (n->v.element.tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_SVG: case GUMBO_TAG_CANVAS: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

// Page furniture, skipped when the page marks no main content; `role` is
// the element's role attribute.
bool is_furniture(const GumboNode* n, std::optional<std::string_view> role) {
  switch (n->v.element.tag) {
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE:
      return true;
    default:
      break;
  }
  if (!role) return false;
  return equals_ascii_ci(*role, "banner") || equals_ascii_ci(*role, "navigation") ||
         equals_ascii_ci(*role, "contentinfo") || equals_ascii_ci(*role, "complementary");
}

bool is_main_candidate(const GumboNode* n, std::optional<std::string_view> role) {
  if (is_tag(n, GUMBO_TAG_MAIN) || is_tag(n, GUMBO_TAG_ARTICLE)) return true;
  return role && *role == "main";
}

}  // namespace

std::string extract_main_text(const Document& doc) {
  // One walk over the whole tree finds the root (the candidate with the
  // most text nodes below it; the later one on a tie) and gathers the texts
  // both readings may take, each with what hides it: a second walk of the
  // root's part of a big page's tree cost as much again, most of it in
  // reading nodes from memory.
  // Sixteen bytes: a big page has hundreds of thousands of texts.
  struct Piece {
    unsigned offset;
    std::uint8_t hiders;     // open elements that hide text: none, one, more
    bool in_furniture;
    const char* text;
  };
  struct Candidate {
    std::size_t texts;
    std::size_t first_piece;
    std::size_t end_piece;
    std::uint32_t hiders_around;  // of its ancestors
    bool hides;                   // it hides text itself
  };
  struct Open {
    std::size_t texts;  // text nodes below it so far
    std::ptrdiff_t candidate;
    bool hides;
    bool furniture;
  };
  std::vector<Piece> pieces;
  std::vector<Candidate> candidates;
  std::vector<Open> open{{0, -1, false, false}};
  std::uint32_t hiders = 0;
  std::uint32_t furniture = 0;
  walk(
      doc.node(),
      [&](const GumboNode* n) {
        if (is_text(n)) {
          ++open.back().texts;
          if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) {
            pieces.push_back({n->v.text.start_pos.offset, static_cast<std::uint8_t>(std::min<std::uint32_t>(hiders, 2)),
                              furniture > 0, n->v.text.text});
          }
          return false;
        }
        if (!is_element(n)) return false;
        const std::optional<std::string_view> role = attribute(n, "role");
        Open o{0, -1, hides_text(n), is_furniture(n, role)};
        if (is_main_candidate(n, role)) {
          o.candidate = static_cast<std::ptrdiff_t>(candidates.size());
          candidates.push_back({0, pieces.size(), 0, hiders, o.hides});
        }
        hiders += o.hides;
        furniture += o.furniture;
        open.push_back(o);
        return true;
      },
      [&](const GumboNode*) {
        const Open o = open.back();
        open.pop_back();
        open.back().texts += o.texts;
        hiders -= o.hides;
        furniture -= o.furniture;
        if (o.candidate >= 0) {
          Candidate& c = candidates[static_cast<std::size_t>(o.candidate)];
          c.texts = o.texts;
          c.end_piece = pieces.size();
        }
      });
  const Candidate* root = nullptr;
  for (const Candidate& c : candidates) {
    if (root == nullptr || c.texts >= root->texts) root = &c;
  }
  // Below a root, only what an element under it hides is left out (the
  // root's own hiding does not count: its texts are below it); without
  // one, the furniture is left out too.
  std::size_t from = 0;
  std::size_t to = pieces.size();
  if (root != nullptr) {
    if (root->hiders_around > 0) return {};
    from = root->first_piece;
    to = root->end_piece;
  }
  const std::uint32_t root_hides = root != nullptr && root->hides;
  std::size_t kept = 0;
  for (std::size_t i = from; i < to; ++i) {
    const Piece& p = pieces[i];
    if (p.hiders == root_hides && (root != nullptr || !p.in_furniture)) pieces[kept++] = p;
  }
  pieces.resize(kept);
  // The order the parser created the texts in: their source order, which
  // differs from the tree's where text was moved out of a table.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  // Room for all of it at once: growing by doubling would keep up to twice
  // a big page's text while its measures are taken.
  std::size_t bytes = 0;
  for (const Piece& p : pieces) bytes += std::strlen(p.text) + 1;
  std::string main;
  main.reserve(bytes);
  for (const Piece& p : pieces) text::append_collapsed(main, p.text);
  return main;
}

std::vector<std::string> split_directives(std::string_view text) {
  static constexpr text::chars::AsciiSet kComma = text::chars::make_ascii_set(",");
  std::vector<std::string> out;
  text::chars::for_each_token(text, kComma, [&](std::string_view token) {
    std::string& d = out.emplace_back(token);
    for (char& c : d) c = ascii_lower(c);
  });
  return out;
}

}  // namespace pagewick_core::parser::html

namespace pagewick_core::parser {

std::string main_text(std::string_view html) {
  return html::extract_main_text(html::Document::parse(html));
}

}  // namespace pagewick_core::parser
