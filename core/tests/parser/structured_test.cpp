/*
 * Runs JSON-LD texts and whole HTML pages through the structured data scanner and compares the
 * items, type names, flags and notes it collects. scan_json hands one text to add_jsonld, while
 * scan_html parses a page with Gumbo and passes the document node to extract. Builders such as ld,
 * md, req and rec spell out the expected results for the case tables. Each scan starts fresh, so
 * no state passes from one case to another and scan_json's notes speak of script 1.
 */
#include "pagewick_core/parser/structured.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pagewick_core::parser::structured {

// GoogleTest finds this by argument-dependent lookup, which does not search unnamed namespaces, so
// it has to stay outside the one below.
void PrintTo(const SdItem& item, std::ostream* os) {
  *os << "{" << item.format << " " << item.type << (item.rich_result ? " rich" : "") << " errors=[";
  for (const auto& e : item.errors) *os << e << "; ";
  *os << "] warnings=[";
  for (const auto& w : item.warnings) *os << w << "; ";
  *os << "]}";
}

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Texts = std::vector<std::string>;

// Lets unique_ptr release the parse tree. The options must be the ones used for parsing, since
// they carry the deallocator that matches the allocator.
struct GumboFree {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

// The result is built before out frees the whole node tree, so a scan must own its text and not
// point into the nodes. The length is passed along, so html needs no terminating zero.
StructuredScan scan_html(std::string_view html) {
  std::unique_ptr<GumboOutput, GumboFree> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  return extract(out->document);
}

StructuredScan scan_json(std::string_view json) {
  StructuredScan scan;
  add_jsonld(json, scan);
  return scan;
}

// The text goes in unescaped, so it must not contain a closing script tag: the HTML parser would
// end the script there and cut the JSON short.
std::string ld_script(std::string_view json) {
  return "<script type=\"application/ld+json\">" + std::string(json) + "</script>";
}

std::string req(std::string_view p) { return "missing required property '" + std::string(p) + "'"; }
std::string rec(std::string_view p) { return "missing recommended property '" + std::string(p) + "'"; }

// rich is passed in rather than worked out from the type, because one type can go either way:
// Product with offers is rich, Product with only a name has an error and is not.
SdItem ld(std::string type, Texts errors, Texts warnings, bool rich) {
  return {.type = std::move(type),
          .errors = std::move(errors),
          .warnings = std::move(warnings),
          .format = kFormatJsonLd,
          .rich_result = rich};
}
// Leaves errors and warnings empty, because microdata items are expected by type alone: a Product
// element with no offers or review is still rich, unlike its JSON-LD counterpart.
SdItem md(std::string type, bool rich) {
  return {.type = std::move(type), .format = kFormatMicrodata, .rich_result = rich};
}

// Warnings for a Person or Product that sets none of these recommended properties. A case that
// adds, say, an image needs its own list.
const Texts kPersonWarnings = {rec("url"), rec("image"), rec("jobTitle"), rec("sameAs")};
const Texts kProductWarnings = {rec("image"), rec("description"), rec("brand"), rec("sku")};
const std::string kProductOneOf = "needs one of: offers, review, aggregateRating";

// name becomes part of the test's name, so it has to be unique within the suite and hold only
// letters, digits or underscores.
struct ValidationCase {
  std::string_view name;
  std::string_view json;
  std::vector<SdItem> items;
  Texts types;
};

class JsonLdValidationTest : public testing::TestWithParam<ValidationCase> {};

// Takes only texts that parse, and prints the notes if one is flagged as invalid. Items and types
// are compared separately because they differ: two ListItem objects give two items but one type
// name.
TEST_P(JsonLdValidationTest, GivesItemsInWalkOrder) {
  const auto& c = GetParam();
  StructuredScan scan = scan_json(c.json);
  EXPECT_TRUE(scan.has_jsonld);
  EXPECT_FALSE(scan.jsonld_invalid) << testing::PrintToString(scan.notes);
  EXPECT_EQ(scan.items, c.items);
  EXPECT_EQ(scan.types, c.types);
}

// Members are walked in byte order of their keys, not as written: Zulu, author, zeta gives A,
// Person, B, since capitals sort before small letters. An object's own type still comes before its
// members, so Thing precedes Ctx although @context sorts before @type. Blank text, null, [] and {}
// count as missing, while 0 and false count as present. In a type array only the strings count, so
// 7 and the object with Hidden are skipped. Errors stay with their own item: Product remains rich
// when its Offer lacks priceCurrency.
INSTANTIATE_TEST_SUITE_P(
    Rules, JsonLdValidationTest,
    testing::Values(
        ValidationCase{
            "ProductWithOfferMissingCurrency",
            R"({"@context":"https://schema.org","@type":"Product","name":"Lamp",
                "offers":{"@type":"Offer","price":"12.00"}})",
            {ld("Product", {}, kProductWarnings, true),
             ld("Offer", {req("priceCurrency")}, {rec("availability"), rec("url"), rec("priceValidUntil")},
                false)},
            {"Product", "Offer"}},
        ValidationCase{"ProductWithOnlyAName",
                       R"({"@type":"Product","name":"Lamp"})",
                       {ld("Product", {kProductOneOf}, kProductWarnings, false)},
                       {"Product"}},
        ValidationCase{
            "BlankAndEmptyValuesAreMissing",
            R"({"@type":"Article","headline":"   ","image":[],"datePublished":null,
                "author":{},"dateModified":{"x":null},"publisher":[null]})",
            {ld("Article", {req("headline"), req("image"), req("datePublished")}, {rec("author")}, false)},
            {"Article"}},
        ValidationCase{"NumbersAndBooleansArePresent",
                       R"({"@type":"Offer","price":0,"priceCurrency":false,"availability":-1.5e3,
                           "url":"u","priceValidUntil":"d"})",
                       {ld("Offer", {}, {}, false)},
                       {"Offer"}},
        ValidationCase{"TypeArrayValidatesEachKnownType",
                       R"({"@type":["Product",7,"Thing",{"@type":"Hidden"}],"name":"n","review":"r"})",
                       {ld("Product", {}, kProductWarnings, true), ld("Thing", {}, {}, false)},
                       {"Product", "Thing"}},
        ValidationCase{
            "GraphItemsFollowTheArray",
            R"({"@context":"https://schema.org","@graph":[
                {"@type":"WebSite","name":"S","url":"https://a.test/"},
                {"@type":"Organization","name":"O","url":"u","logo":"l","sameAs":["x"],
                 "contactPoint":{"telephone":"1"},"address":"a"},
                {"@type":"WebPage"}]})",
            {ld("WebSite", {}, {rec("potentialAction")}, true), ld("Organization", {}, {}, true),
             ld("WebPage", {}, {rec("name"), rec("description")}, false)},
            {"WebSite", "Organization", "WebPage"}},
        ValidationCase{"NestedItemsFollowTheirParentInKeyOrder",
                       R"({"@type":"Recipe","zeta":{"@type":"B"},"author":{"@type":"Person","name":"P"},
                           "Zulu":{"@type":"A"}})",
                       {ld("Recipe",
                           {req("name"), req("image")},
                           {rec("datePublished"), rec("description"), rec("prepTime"), rec("cookTime"),
                            rec("totalTime"), rec("recipeYield"), rec("recipeIngredient"),
                            rec("recipeInstructions"), rec("aggregateRating"), rec("nutrition"),
                            rec("keywords"), rec("recipeCategory"), rec("recipeCuisine")},
                           false),
                        ld("A", {}, {}, false), ld("Person", {}, kPersonWarnings, false),
                        ld("B", {}, {}, false)},
                       {"Recipe", "A", "Person", "B"}},
        ValidationCase{"BreadcrumbListItemsInArrayOrder",
                       R"({"@type":"BreadcrumbList","itemListElement":[
                           {"@type":"ListItem","position":2,"name":"Two","item":"https://a.test/2"},
                           {"@type":"ListItem","position":1}]})",
                       {ld("BreadcrumbList", {}, {}, true), ld("ListItem", {}, {}, false),
                        ld("ListItem", {req("name")}, {rec("item")}, false)},
                       {"BreadcrumbList", "ListItem"}},
        // Types inside "@context" are collected, but give no items.
        ValidationCase{"ContextTypesGiveNoItems",
                       R"({"@context":{"@vocab":"https://schema.org/","@type":"Ctx"},"@type":"Thing"})",
                       {ld("Thing", {}, {}, false)},
                       {"Thing", "Ctx"}},
        ValidationCase{"BusinessKindIsValidatedButNotRich",
                       R"([{"@type":"Restaurant","name":"R","address":"A","telephone":"t",
                            "openingHoursSpecification":"o","geo":"g","url":"u","image":"i",
                            "priceRange":"$","review":"r","aggregateRating":"a"},
                           {"@type":"LocalBusiness","name":"L"}])",
                       {ld("Restaurant", {}, {}, false),
                        ld("LocalBusiness", {req("address")},
                           {rec("telephone"), rec("openingHoursSpecification"), rec("geo"), rec("url"),
                            rec("image"), rec("priceRange"), rec("review"), rec("aggregateRating")},
                           false)},
                       {"Restaurant", "LocalBusiness"}},
        // Items keep the type as written, the type list trims it.
        ValidationCase{"TypeAsWrittenHasNoRules",
                       R"({"@type":" Product ","x":{"@type":""}})",
                       {ld(" Product ", {}, {}, false), ld("", {}, {}, false)},
                       {"Product"}},
        ValidationCase{"NonStringTypeGivesNoItemButNestingIsWalked",
                       R"({"@type":{"@type":"Product"},"x":[[{"@type":"Thing","@type":5}],{"@type":"Answer"}]})",
                       {ld("Answer", {req("text")}, {}, false)},
                       {"Answer"}},
        ValidationCase{"ScalarsGiveNothing", R"("Product")", {}, {}},
        ValidationCase{"AggregateRatingNeedsACount",
                       R"({"@type":"AggregateRating","ratingValue":4.5,"bestRating":5,"worstRating":1})",
                       {ld("AggregateRating", {"needs one of: ratingCount, reviewCount"}, {}, false)},
                       {"AggregateRating"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated key is tolerated: the scan stays valid, the last value is the one validated, and a
// single note names the key.
TEST(JsonLdTest, RepeatedKeysKeepTheLastValueAndSaySo) {
  struct Case {
    std::string_view json;
    std::vector<SdItem> items;
    std::string_view key;
  };
  // An empty name followed by Lamp gives no error, whereas Lamp followed by null does. In the last
  // case the Thing under x is replaced by 1, so it gives no item.
  const Case cases[] = {
      {R"({"@type":"Product","name":"","review":"r","name":"Lamp"})",
       {ld("Product", {}, kProductWarnings, true)},
       "\"name\""},
      {R"({"@type":"Product","name":"Lamp","review":"r","name":null})",
       {ld("Product", {req("name")}, kProductWarnings, false)},
       "\"name\""},
      {R"({"@type":"Product","@type":"Person","name":"P"})", {ld("Person", {}, kPersonWarnings, false)}, "\"@type\""},
      {R"({"@type":"Person","name":"P","x":{"@type":"Thing"},"x":1})", {ld("Person", {}, kPersonWarnings, false)}, "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    StructuredScan scan = scan_json(c.json);
    EXPECT_FALSE(scan.jsonld_invalid);
    EXPECT_EQ(scan.items, c.items);
    ASSERT_EQ(scan.notes.size(), 1u);
    EXPECT_THAT(scan.notes[0], HasSubstr("JSON-LD script 1 repeats the key " + std::string(c.key)));
  }
}

// A script that fails leaves no partial results. In the text with two objects in a row the first
// one is complete, yet items and types must both be empty.
TEST(JsonLdTest, BlankOrBrokenScriptsAreFlaggedWithANote) {
  struct Case {
    std::string text;
    std::string_view note;
  };
  // Byte positions count from 1. In the text with the trailing comma, byte 30 is that comma and
  // byte 31 the brace found where a key was due; for 1e400, byte 6 is the number's last digit.
  // Both 1e400 and 400 nines are well-formed JSON but exceed the largest double, about 1.8e308, so
  // they get a note of their own. A no-break space counts as blank.
  const Case cases[] = {
      {"", "JSON-LD script 1 is empty"},
      {" \n\t\u00a0 ", "JSON-LD script 1 is empty"},
      {R"({"@type":"Product","name":"x",})", "JSON-LD script 1 is not valid JSON (at byte 31)"},
      {R"({"@type":"Product"} {"@type":"Thing"})", "JSON-LD script 1 is not valid JSON"},
      {R"({"@type":"Product","name":"a)", "JSON-LD script 1 is not valid JSON"},
      {"{'@type':'Product'}", "JSON-LD script 1 is not valid JSON (at byte 2)"},
      {"[1e400]", "JSON-LD script 1 has a number out of range (at byte 6)"},
      {"[" + std::string(400, '9') + "]", "JSON-LD script 1 has a number out of range"},
      {"{{{{", "JSON-LD script 1 is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StructuredScan scan = scan_json(c.text);
    EXPECT_TRUE(scan.has_jsonld);
    EXPECT_TRUE(scan.jsonld_invalid);
    EXPECT_TRUE(scan.items.empty());
    EXPECT_TRUE(scan.types.empty());
    ASSERT_EQ(scan.notes.size(), 1u);
    EXPECT_THAT(scan.notes[0], HasSubstr(c.note));
  }
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Five megabytes of text or a thousand levels of nesting pass without a note; it is the number of
// values that cuts reading short. Being cut is not an error, so invalid stays false in those
// cases.
TEST(JsonLdTest, HostileScriptsAreReadWithinBounds) {
  constexpr std::size_t kFiveMb = 5 * 1024 * 1024;
  struct Case {
    std::string name;
    std::string json;
    bool invalid;
    std::vector<SdItem> items;
    Texts types;
    std::string note;  // empty: no note
  };
  const std::string long_text(kFiveMb, 'n');
  // The trailing comma lets copies be joined directly, with a last object added after them. Each
  // copy is 38 bytes, so 5242880 / 38 gives 137970 objects, well past the 50000 values kept.
  const std::string thing = R"({"@type":"Thing","name":"abcdefghij"},)";
  // MembersPastTheCap puts name and review after 60001 empty objects, so reporting them as missing
  // would be wrong. Thirty thousand nested objects pass the 50000 limit, so a level costs more
  // than one value. The type Last sits beyond the cut and is not listed. A hundred thousand open
  // brackets are reported as invalid JSON, not as too many values. The long fraction is accepted:
  // its magnitude is small, however many digits it has.
  std::vector<Case> cases = {
      {"FiveMegabyteString",
       R"({"@type":"Person","description":")" + long_text + R"(","name":"P"})",
       false,
       {ld("Person", {}, kPersonWarnings, false)},
       {"Person"},
       ""},
      // More objects than entries are kept: the items stop at fifty anyway.
      {"FiveMegabytesOfObjects",
       "[" + repeat(thing, kFiveMb / thing.size()) + R"({"@type":"Last"}])",
       false,
       std::vector<SdItem>(kMaxItems, ld("Thing", {}, {}, false)),
       {"Thing"},
       "JSON-LD script 1 holds more than 50000 values"},
      {"ThousandLevelsOfObjects",
       repeat(R"({"a":)", 1000) + R"({"@type":"Person","name":"deep"})" + std::string(1000, '}'),
       false,
       {ld("Person", {}, kPersonWarnings, false)},
       {"Person"},
       ""},
      {"ThousandLevelsOfArraysAroundATypedObject",
       std::string(1000, '[') + R"({"@type":"Answer","text":"t"})" + std::string(1000, ']'),
       false,
       {ld("Answer", {}, {}, false)},
       {"Answer"},
       ""},
      // Deeper than the entry cap: the object that was cut off gives its type
      // but no item, since its members after the cut are unknown.
      {"NestingDeeperThanTheCap",
       R"({"@type":"Product","a":)" + repeat(R"({"a":)", 30'000) + "1" + std::string(30'000, '}') +
           R"(,"name":"n","review":"r"})",
       false,
       {},
       {"Product"},
       "JSON-LD script 1 holds more than 50000 values; items come from the objects read in full"},
      {"MembersPastTheCap",
       R"({"@type":"Product","a":[)" + repeat("{},", 60'000) + R"({}],"name":"n","review":"r"})",
       false,
       {},
       {"Product"},
       "JSON-LD script 1 holds more than 50000 values"},
      {"ManyTypeNames",
       R"({"@type":[)" + repeat(R"("Thing",)", 100'000) + R"("Thing"]})",
       false,
       {},
       {"Thing"},
       "JSON-LD script 1 holds more than 50000 values"},
      {"UnclosedArrays", std::string(100'000, '['), true, {}, {}, "is not valid JSON"},
      {"LongFraction",
       R"({"@type":"Rating","ratingValue":0.)" + std::string(100'000, '7') + "}",
       false,
       {ld("Rating", {}, {rec("bestRating"), rec("worstRating")}, false)},
       {"Rating"},
       ""},
  };
  for (const auto& c : cases) {
    // Traces the name and not the text, which can be megabytes long.
    SCOPED_TRACE(c.name);
    StructuredScan scan = scan_json(c.json);
    EXPECT_EQ(scan.jsonld_invalid, c.invalid);
    EXPECT_EQ(scan.items, c.items);
    EXPECT_EQ(scan.types, c.types);
    if (c.note.empty()) {
      EXPECT_THAT(scan.notes, ElementsAre());
    } else {
      ASSERT_EQ(scan.notes.size(), 1u);
      EXPECT_THAT(scan.notes[0], HasSubstr(c.note));
    }
  }
}

// html owns its text because many pages are joined from temporary strings, which a view would
// outlive. The four flags are filled by position, so their order here must match the table.
struct PageCase {
  std::string_view name;
  std::string html;
  std::vector<SdItem> items;
  Texts types;
  bool has_jsonld, jsonld_invalid, has_microdata, has_rdfa;
};

class ExtractTest : public testing::TestWithParam<PageCase> {};

TEST_P(ExtractTest, FindsEveryKindInDocumentOrder) {
  const auto& c = GetParam();
  StructuredScan scan = scan_html(c.html);
  EXPECT_EQ(scan.items, c.items);
  EXPECT_EQ(scan.types, c.types);
  EXPECT_EQ(scan.has_jsonld, c.has_jsonld);
  EXPECT_EQ(scan.jsonld_invalid, c.jsonld_invalid);
  EXPECT_EQ(scan.has_microdata, c.has_microdata);
  EXPECT_EQ(scan.has_rdfa, c.has_rdfa);
}

// Each object ends with a comma, so the closing {} keeps the array valid, and having no type it
// adds no item. A count of 2 gives T0, T1 and the empty object.
std::string many_typed_objects(int count) {
  std::string json = "[";
  for (int i = 0; i < count; ++i) json += R"({"@type":"T)" + std::to_string(i) + R"("},)";
  json += "{}]";
  return json;
}

std::vector<SdItem> numbered_items(int count) {
  std::vector<SdItem> items;
  for (int i = 0; i < count; ++i) items.push_back(ld("T" + std::to_string(i), {}, {}, false));
  return items;
}

// Takes its own count because type names stop earlier than items: of 60 objects, T0 to T49 become
// items but only T0 to T31 are listed as types.
Texts numbered_types(int count) {
  Texts types;
  for (int i = 0; i < count; ++i) types.push_back("T" + std::to_string(i));
  return types;
}

// JSON-LD items come first even when the microdata stands earlier in the page. An itemtype is
// split at whitespace, including the no-break space, and each part is reduced to what follows its
// last slash; a part ending in a slash gives nothing. RDFa sets only its flag. A script's type may
// differ in case but not by a leading space. One blank or broken script flags the whole page, yet
// later ones are still read. On the last page the fifty items are used up, so Product adds none,
// but has_microdata is set.
INSTANTIATE_TEST_SUITE_P(
    Pages, ExtractTest,
    testing::Values(
        PageCase{"NoStructuredData", "<p>plain</p>", {}, {}, false, false, false, false},
        PageCase{"MicrodataComesAfterJsonLd",
                 R"(<div itemscope itemtype="https://schema.org/Product"><span itemprop="name">x</span></div>)" +
                     ld_script(R"({"@type":"Person","name":"P"})"),
                 {ld("Person", {}, kPersonWarnings, false), md("Product", true)},
                 {"Person", "Product"},
                 true, false, true, false},
        PageCase{"MicrodataTokensAndSlashes",
                 "<div itemtype=\"https://schema.org/Product\u00a0\thttp://schema.org/Offer "
                 "https://schema.org/ Recipe\"></div><p itemtype=\"  \"></p>",
                 {md("Product", true), md("Offer", false), md("Recipe", true)},
                 {"Product", "Offer", "Recipe"},
                 false, false, true, false},
        PageCase{"RepeatedMicrodataTypesGiveItemsButOneTypeName",
                 R"(<ul><li itemtype="https://schema.org/ListItem"></li><li itemtype="ListItem"></li></ul>)",
                 {md("ListItem", false), md("ListItem", false)},
                 {"ListItem"},
                 false, false, true, false},
        PageCase{"OpenGraphMetaIsRdfa",
                 R"(<head><meta property="og:title" content="T"></head>)",
                 {}, {}, false, false, false, true},
        PageCase{"VocabAndTypeofAreRdfa",
                 R"(<div vocab="https://schema.org/" typeof="Person"><span property="name">P</span></div>)",
                 {}, {}, false, false, false, true},
        PageCase{"BlankScriptIsInvalidButLaterScriptsAreRead",
                 ld_script("  \n ") + ld_script(R"({"@type":"Thing"})"),
                 {ld("Thing", {}, {}, false)},
                 {"Thing"},
                 true, true, false, false},
        PageCase{"BrokenScriptBetweenGoodOnes",
                 ld_script(R"({"@type":"A"})") + ld_script(R"({"@type":"B",})") + ld_script(R"({"@type":"C"})"),
                 {ld("A", {}, {}, false), ld("C", {}, {}, false)},
                 {"A", "C"},
                 true, true, false, false},
        PageCase{"ScriptTypeIsMatchedIgnoringCase",
                 R"(<script type="Application/LD+JSON">{"@type":"Thing"}</script>)"
                 R"(<script type="text/javascript">var x = {"@type":"No"};</script>)"
                 R"(<script>{"@type":"No"}</script>)"
                 R"(<script type=" application/ld+json">{"@type":"No"}</script>)",
                 {ld("Thing", {}, {}, false)},
                 {"Thing"},
                 true, false, false, false},
        PageCase{"ScriptsInBodyAndTemplateCount",
                 "<body><p>x</p>" + ld_script(R"({"@type":"A"})") + "<template>" +
                     ld_script(R"({"@type":"B"})") + "</template></body>",
                 {ld("A", {}, {}, false), ld("B", {}, {}, false)},
                 {"A", "B"},
                 true, false, false, false},
        PageCase{"SixtyObjectsGiveFiftyItemsAndNoMicrodataItems",
                 ld_script(many_typed_objects(60)) + R"(<div itemtype="https://schema.org/Product"></div>)",
                 numbered_items(50),
                 numbered_types(32),
                 true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Eleven of the twelve scripts are broken, yet exactly kMaxNotes notes are kept, while the script
// count still reaches twelve.
TEST(ExtractNotesTest, NameTheScriptAndStopAtTheirLimit) {
  std::string html;
  for (int i = 0; i < 12; ++i) html += ld_script(i == 1 ? R"({"@type":"Thing"})" : "{");
  StructuredScan scan = scan_html(html);
  EXPECT_EQ(scan.jsonld_scripts, 12u);
  ASSERT_EQ(scan.notes.size(), kMaxNotes);
  // The space after the number matters: without it, script 1 would also match script 10, 11 or 12.
  // The second note names script 3, because good scripts are numbered too but leave no note.
  EXPECT_THAT(scan.notes[0], HasSubstr("JSON-LD script 1 "));
  EXPECT_THAT(scan.notes[1], HasSubstr("JSON-LD script 3 "));
  EXPECT_THAT(scan.items, ElementsAre(ld("Thing", {}, {}, false)));
}

}  // namespace
}  // namespace pagewick_core::parser::structured
