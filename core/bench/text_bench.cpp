// Spelling and grammar checks over generated English page texts: a few
// hundred pages of a few thousand words each, with the names, numbers,
// addresses and occasional slips that real pages carry.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "pagewick_core/text/grammar.h"
#include "pagewick_core/text/spelling.h"

namespace {

using namespace pagewick_core::text;

// Builds a repeatable set of English-like pages and measures how many words a second the spelling
// and the grammar checker get through. make_pages draws the text, count_words finds the total that
// words_per_second turns into a rate, and both checkers see the same pages. main asks for the
// built-in dictionary before the first check, so the time to get it is printed apart from the
// throughput. One pass outside the timing then prints how many errors each checker finds.
constexpr int kPages = 300;
constexpr int kMinWordsPerPage = 2000;
constexpr int kMaxWordsPerPage = 4000;

// The order carries meaning: make_pages weights each word by its place in this list, so moving a
// word changes how often it is drawn. Adding or removing one alters the generated pages too, and
// figures from before and after such a change no longer measure the same text.
constexpr std::string_view kWords[] = {
    "the", "of", "and", "to", "in", "for", "is", "on", "that", "by", "this", "with", "you", "it",
    "not", "or", "be", "are", "from", "at", "as", "your", "all", "have", "new", "more", "an",
    "was", "we", "will", "home", "can", "us", "about", "if", "page", "my", "has", "search",
    "free", "but", "our", "one", "other", "do", "no", "information", "time", "they", "site", "he",
    "up", "may", "what", "which", "their", "news", "out", "use", "any", "there", "see", "only",
    "so", "his", "when", "contact", "here", "business", "who", "web", "also", "now", "help",
    "get", "view", "online", "first", "been", "would", "how", "were", "me", "services", "some",
    "these", "click", "its", "like", "service", "than", "find", "price", "date", "back", "top",
    "people", "had", "list", "name", "just", "over", "state", "year", "day", "into", "email",
    "two", "health", "world", "next", "used", "work", "last", "most", "products", "music", "buy",
    "data", "make", "them", "should", "product", "system", "post", "her", "city", "add", "policy",
    "number", "such", "please", "available", "copyright", "support", "message", "after", "best",
    "software", "then", "jan", "good", "video", "well", "where", "info", "rights", "public",
    "books", "high", "school", "through", "each", "links", "she", "review", "years", "order",
    "very", "privacy", "book", "items", "company", "read", "group", "need", "many", "user",
    "said", "does", "set", "under", "general", "research", "university", "january", "mail",
    "full", "map", "reviews", "program", "life", "know", "games", "way", "days", "management",
    "part", "could", "great", "united", "hotel", "real", "item", "international", "center",
    "must", "store", "travel", "comments", "made", "development", "report", "off", "member",
    "details", "line", "terms", "before", "hotels", "send", "right", "type", "because", "local",
    "those", "using", "results", "office", "education", "national", "car", "design", "take",
    "posted", "internet", "address", "community", "within", "states", "area", "want", "phone",
    "shipping", "reserved", "subject", "between", "forum", "family", "long", "based", "code",
    "show", "even", "black", "check", "special", "prices", "website", "index", "being", "women",
    "much", "sign", "file", "link", "open", "today", "technology", "south", "case", "project",
    "same", "pages", "version", "section", "own", "found", "sports", "house", "related",
    "security", "both", "county", "american", "photo", "game", "members", "power", "while",
    "care", "network", "down", "computer", "systems", "three", "total", "place", "following",
    "download", "without", "access", "think", "north", "resources", "current", "posts", "media",
    "law", "control", "water", "history", "pictures", "size", "art", "personal", "since",
    "including", "guide", "shop", "directory", "board", "location", "change", "white", "text",
    "small", "rating", "rate", "government", "children", "during", "return", "students",
    "shopping", "account", "times", "sites", "level", "digital", "profile", "previous", "events",
    "hours", "image", "department", "title", "description", "insurance", "another", "why",
    "shall", "property", "class", "still", "money", "quality", "every", "listing", "content",
    "country", "private", "little", "visit", "save", "tools", "low", "reply", "customer",
    "december", "compare", "movies", "include", "college", "value", "article", "provide",
    "source", "author", "different", "press", "learn", "sale", "around", "print", "course", "job",
    "canada", "process", "room", "stock", "training", "too", "credit", "point", "join", "science",
    "categories", "advanced", "west", "sales", "look", "english", "left", "team", "estate", "box",
    "conditions", "select", "windows", "photos", "thread", "week", "category", "note", "live",
    "large", "gallery", "table", "register", "however", "june", "october", "november", "market",
    "library", "really", "action", "start", "series", "model", "features", "air", "industry",
    "plan", "human", "provided", "yes", "required", "second", "hot", "accessories", "cost",
    "movie", "forums", "march", "september", "better", "say", "questions", "july", "going",
    "medical", "test", "friend", "come", "server", "study", "application", "cart", "staff",
    "articles", "feedback", "again", "play", "looking", "issues", "april", "never", "users",
    "complete", "street", "topic", "comment", "financial", "things", "working", "against",
    "standard", "tax", "person", "below", "mobile", "less", "got", "blog", "party", "payment",
    "equipment", "login", "student", "let", "programs", "offers", "legal", "above", "recent",
    "park", "stores", "side", "act", "problem", "red", "give", "memory", "performance", "social",
    "august", "quote", "language", "story", "sell", "options", "experience", "rates", "create",
    "key", "body", "young", "america", "important", "field", "few", "east", "paper", "single",
    "age", "activities", "club", "example", "additional", "password", "latest", "something",
    "road", "gift", "question", "changes", "night", "hard", "texas", "pay", "four", "status",
    "browse", "issue", "range", "building", "seller", "court", "february", "always", "result",
    "audio", "light", "write", "war", "offer", "blue", "groups", "easy", "given", "files",
    "event", "release", "analysis", "request", "china", "making", "picture", "needs", "possible",
    "might", "professional", "yet", "month", "major", "star", "areas", "future", "space",
    "committee", "hand", "sun", "cards", "problems", "london", "washington", "meeting", "become",
    "interest", "child", "keep", "enter", "california", "share", "similar", "garden", "schools",
    "million", "added", "reference", "companies", "listed", "baby", "learning", "energy", "run",
    "delivery", "net", "popular", "term", "film", "stories", "put", "computers", "journal",
    "reports", "try", "welcome", "central", "images", "president", "notice", "original", "head",
    "radio", "until", "cell", "color", "self", "council", "away", "includes", "track",
    "australia", "discussion", "archive", "once", "others", "entertainment", "agreement",
    "format", "least", "society", "months", "log", "safety", "friends", "sure", "trade",
    "edition", "cars", "messages", "marketing", "tell", "further", "updated", "association",
    "able", "having", "provides", "david", "fun", "already", "green", "studies", "close",
    "common", "drive", "specific", "several", "gold", "feb", "living", "collection", "called",
    "short", "arts", "lot", "ask", "display", "limited", "powered", "solutions", "means",
    "director", "daily", "beach", "past", "natural", "whether", "due", "electronics", "five",
    "upon", "period", "planning", "database", "says", "official", "weather", "mar", "land",
    "average", "done", "technical", "window", "france", "pro", "region", "island", "record",
    "direct", "microsoft", "conference", "environment", "records", "district", "calendar",
    "costs", "style", "front", "statement", "update", "parts", "ever", "downloads", "early",
    "miles", "sound", "resource", "present", "applications", "either", "ago", "document", "word",
    "works", "material", "bill", "written", "talk", "federal", "hosting", "rules", "final",
    "tickets", "thing", "centre", "requirements", "via", "cheap", "kids", "finance", "true",
    "minutes", "else", "mark", "third", "rock", "gifts", "europe", "reading", "topics", "bad",
    "individual", "tips", "plus", "auto", "cover", "usually", "edit", "together", "videos",
    "percent", "fast", "function", "fact", "unit", "getting", "global", "tech", "meet", "far",
    "economic", "player", "projects", "lyrics", "often", "subscribe", "submit", "germany",
    "amount", "watch", "included", "feel", "though", "bank", "risk", "thanks", "everything",
    "deals", "various", "words", "production", "commercial", "james", "weight", "town",
};

// Slips a careful writer still makes, sprinkled at about one in 300 words.
constexpr std::string_view kSlips[] = {
    "recieve", "definately", "seperate", "wierd", "acheive", "untill", "goverment",
    "enviroment", "neccessary", "occassion", "the the", "a apple", "an user", "could of",
    "alot", "red,green", "really!!", "end. then",
};

// Tokens that are not plain lower-case words: numbers, addresses, contractions, abbreviations and
// multi-byte UTF-8 text. Some contain a space, such as "Dr. Smith", so one draw can add more than
// one word to a page.
constexpr std::string_view kExtras[] = {
    "2024", "$19.99", "42%", "https://www.example.com/products/new", "info@example.com",
    "iPhone", "COVID-19", "don't", "it's", "e-mail", "U.S.", "Dr. Smith", "(see below)",
    "—", "“quoted”", "naïve", "café",
};

// The fixed seed gives the same pages on every run with the same standard library. The standard
// fixes the output of mt19937 but not the algorithms of the distributions, so another library may
// produce other text. All draws share one generator, so an extra draw anywhere changes everything
// generated after it.
std::vector<std::string> make_pages() {
  std::mt19937 rng(20240611);
  // Gives an index from 0 to n - 1, both included. n must be above 0, since 0 - 1 wraps round to
  // the largest size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // The list runs from common to rare: weight by rank, as word use goes.
  std::vector<double> weights;
  // The weights run 1, 1/2, 1/3 and so on, so "the" comes up twice as often as "of" and ten times
  // as often as "by", the tenth word. Adding 1 to the index avoids a division by zero for the
  // first word.
  for (std::size_t i = 0; i < std::size(kWords); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  // The distribution scales the weights itself, so they need not add up to 1.
  std::discrete_distribution<std::size_t> word_rank(weights.begin(), weights.end());

  std::vector<std::string> pages;
  for (int p = 0; p < kPages; ++p) {
    // pick(2000) returns at most 1999, so the target lies between 2000 and 3999.
    int target = kMinWordsPerPage + static_cast<int>(pick(kMaxWordsPerPage - kMinWordsPerPage));
    std::string page;
    // Counts draws rather than words, as "the the" is one draw. That is enough to size a page, but
    // the rate needs the exact total from count_words.
    int words = 0;
    // Checked only between sentences, so the last one is finished even past the target. With
    // sentences of 6 to 23 draws, a page overshoots by at most 22.
    while (words < target) {
      int sentence = 6 + static_cast<int>(pick(18));
      for (int i = 0; i < sentence; ++i, ++words) {
        if (i > 0) page += ' ';
        std::size_t roll = pick(1000);
        std::string word;
        // Out of 1000 rolls, 0 to 2 give a slip and 3 to 29 an extra, which is 0.3% and 2.7% of
        // the draws. The other 970 give a word weighted by rank.
        if (roll < 3) {
          word = kSlips[pick(std::size(kSlips))];
        } else if (roll < 30) {
          word = kExtras[pick(std::size(kExtras))];
        } else {
          word = kWords[word_rank(rng)];
        }
        // Subtracting 32 turns an ASCII small letter into its capital, as 'a' (97) becomes 'A'
        // (65). The range test leaves digits, "$" and the lead bytes of UTF-8 characters alone,
        // which the subtraction would corrupt. A sentence that opens with "iPhone" gets "IPhone".
        if (i == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        page += word;
        // About one word in twelve gets a comma. The last word is left out because the sentence's
        // own mark follows it, and the short circuit means that no number is drawn for it.
        if (i + 1 < sentence && pick(12) == 0) page += ',';
      }
      // One sentence in ten ends as a question. The space after the mark separates this sentence
      // from the next, since the first word of a sentence adds none of its own.
      page += pick(10) == 0 ? "? " : ". ";
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// Counts the places where a run of non-space characters begins. Testing for ' ' alone is enough
// because make_pages writes no other white space. "Dr. Smith" counts as two words, "red,green" as
// one, and a dash standing alone as one.
std::size_t count_words(const std::vector<std::string>& pages) {
  std::size_t n = 0;
  for (const auto& page : pages) {
    // Starts as false for each page, so a word at the very beginning is counted and no state
    // crosses from one page to the next.
    bool in_word = false;
    for (char c : page) {
      bool space = c == ' ';
      if (!space && !in_word) ++n;
      in_word = !space;
    }
  }
  return n;
}

// Words per second over repeated passes of all pages, best of three runs of
// at least a second each.
template <class Check>
double words_per_second(const std::vector<std::string>& pages, std::size_t words, Check check) {
  double best = 0;
  // The best run is kept because other load on the machine can only slow a run down, so the
  // fastest is the least disturbed.
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::size_t passes = 0;
    double seconds = 0;
    // The body runs before the time is tested, so even a checker that needs more than a second for
    // one pass completes it and yields a rate.
    do {
      for (const auto& page : pages) {
        auto result = check(page);
        // Makes the compiler treat the result as used; otherwise it could drop work whose result
        // nobody reads.
        benchmark::DoNotOptimize(result);
      }
      ++passes;
      // The clock is read once a pass rather than once a page, which spreads its cost over the
      // whole text. It also means that only full passes are counted, as the word total covers all
      // pages together.
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < 1.0);
    // With 900,000 words, 3 passes in 1.5 s make 1,800,000 words a second. The seconds are those
    // of the last reading, so time beyond the one-second minimum is included.
    best = std::max(best, static_cast<double>(words * passes) / seconds);
  }
  return best;
}

}  // namespace

int main() {
  std::vector<std::string> pages = make_pages();
  std::size_t words = count_words(pages);
  std::printf("text: %d pages, %zu words\n", kPages, words);

  auto start = std::chrono::steady_clock::now();
  // Must come before the first spelling check, or the printed time would no longer include what
  // the first use of the dictionary costs.
  const auto& dictionary = spelling::Dictionary::builtin();
  benchmark::DoNotOptimize(&dictionary);
  std::printf("text: built-in dictionary ready in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

  std::uint64_t misspelled = 0;
  std::uint64_t issues = 0;
  // Runs ahead of the timed loops, so setup that the checkers do on first use is not charged to
  // the throughput. The pages are the same from run to run, so a changed total points to a change
  // in a checker or its data rather than in the text.
  for (const auto& page : pages) {
    misspelled += spelling::check(page, "en").errors;
    issues += grammar::check(page, "en").errors;
  }
  std::printf("text: %llu misspellings, %llu grammar issues\n", static_cast<unsigned long long>(misspelled),
              static_cast<unsigned long long>(issues));

  // The lambda returns the whole check result instead of discarding it, so that words_per_second
  // can keep it alive for the compiler. The language is fixed to "en", as in the counting pass
  // above.
  pagewick_bench::report("spelling_words_per_s",
                         words_per_second(pages, words, [](const std::string& p) { return spelling::check(p, "en"); }),
                         "words/s");
  pagewick_bench::report("grammar_words_per_s",
                         words_per_second(pages, words, [](const std::string& p) { return grammar::check(p, "en"); }),
                         "words/s");
  return 0;
}
