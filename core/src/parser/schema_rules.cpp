/*
 * Holds a fixed catalogue that says which properties a structured data type must have, should
 * have, or needs at least one of. rules_for looks a type up by exact name and then falls back to
 * the LocalBusiness rules for names with a known business ending; validated_item in the structured
 * data code checks JSON-LD objects against the result. is_rich_result_type answers from a separate
 * list, so a type can have rules without being on it. All tables are compile-time constants, so
 * returned pointers stay valid for the whole run.
 */
#include "pagewick_core/parser/schema_rules.h"

#include <algorithm>
#include <array>

namespace pagewick_core::parser::schema_rules {
namespace {

using Names = std::string_view[];

// Names has no fixed bound, so each list takes its length from its initialiser and can grow
// without another edit. The three article types share these two lists, and a change here reaches
// them all.
constexpr Names kArticleRequired = {"headline", "image", "datePublished"};
constexpr Names kArticleRecommended = {"author", "dateModified", "publisher"};
constexpr Names kProductRequired = {"name"};
constexpr Names kProductRecommended = {"image", "description", "brand", "sku"};
// One present property is enough. When none is there, validated_item reports a single error,
// "needs one of: offers, review, aggregateRating", rather than three.
constexpr Names kProductOneOf = {"offers", "review", "aggregateRating"};
constexpr Names kOfferRequired = {"price", "priceCurrency"};
constexpr Names kOfferRecommended = {"availability", "url", "priceValidUntil"};
constexpr Names kAggregateOfferRequired = {"lowPrice", "priceCurrency"};
constexpr Names kAggregateOfferRecommended = {"highPrice", "offerCount"};
constexpr Names kBreadcrumbListRequired = {"itemListElement"};
constexpr Names kListItemRequired = {"position", "name"};
constexpr Names kListItemRecommended = {"item"};
// Shared by FAQPage and ProfilePage.
constexpr Names kMainEntity = {"mainEntity"};
constexpr Names kQuestionRequired = {"name", "acceptedAnswer"};
// Required for both Answer and HowToStep.
constexpr Names kText = {"text"};
constexpr Names kHowToRequired = {"name", "step"};
constexpr Names kHowToRecommended = {"image", "totalTime", "estimatedCost", "supply", "tool"};
constexpr Names kHowToStepRecommended = {"name", "image", "url"};
// The required pair of both Recipe and Movie.
constexpr Names kNameImage = {"name", "image"};
constexpr Names kRecipeRecommended = {
    "author",           "datePublished", "description",     "prepTime",       "cookTime",
    "totalTime",        "recipeYield",   "recipeIngredient", "recipeInstructions",
    "aggregateRating",  "nutrition",     "keywords",        "recipeCategory", "recipeCuisine"};
constexpr Names kEventRequired = {"name", "startDate", "location"};
constexpr Names kEventRecommended = {"endDate", "image",     "description", "offers",
                                     "performer", "organizer", "eventStatus", "eventAttendanceMode"};
constexpr Names kJobPostingRequired = {"title", "description", "datePosted", "hiringOrganization",
                                       "jobLocation"};
constexpr Names kJobPostingRecommended = {"validThrough", "baseSalary", "employmentType",
                                          "identifier"};
constexpr Names kLocalBusinessRequired = {"name", "address"};
constexpr Names kLocalBusinessRecommended = {"telephone", "openingHoursSpecification",
                                             "geo",       "url",
                                             "image",     "priceRange",
                                             "review",    "aggregateRating"};
// Shared by Organization, Person and SoftwareApplication, so a further name added here becomes an
// error for all three when missing.
constexpr Names kName = {"name"};
constexpr Names kOrganizationRecommended = {"url", "logo", "sameAs", "contactPoint", "address"};
constexpr Names kPersonRecommended = {"url", "image", "jobTitle", "sameAs"};
constexpr Names kVideoObjectRequired = {"name", "description", "thumbnailUrl", "uploadDate"};
constexpr Names kVideoObjectRecommended = {"duration", "contentUrl", "embedUrl", "expires",
                                           "interactionStatistic"};
constexpr Names kReviewRequired = {"author", "itemReviewed", "reviewRating"};
constexpr Names kReviewRecommended = {"datePublished", "reviewBody", "publisher"};
// Rating and AggregateRating share this list and the next; only AggregateRating also needs one of
// the two counts below.
constexpr Names kRatingValue = {"ratingValue"};
constexpr Names kRatingRecommended = {"bestRating", "worstRating"};
constexpr Names kAggregateRatingOneOf = {"ratingCount", "reviewCount"};
constexpr Names kWebSiteRequired = {"name", "url"};
constexpr Names kWebSiteRecommended = {"potentialAction"};
constexpr Names kWebPageRecommended = {"name", "description"};
constexpr Names kCourseRequired = {"name", "description", "provider"};
constexpr Names kCourseRecommended = {"offers", "hasCourseInstance"};
constexpr Names kSoftwareApplicationRecommended = {"applicationCategory", "operatingSystem",
                                                   "screenshot"};
constexpr Names kSoftwareApplicationOneOf = {"offers", "aggregateRating"};
constexpr Names kNameDescription = {"name", "description"};
constexpr Names kDatasetRecommended = {"url", "license", "creator", "distribution",
                                       "temporalCoverage"};
constexpr Names kImageObjectRequired = {"contentUrl"};
constexpr Names kImageObjectRecommended = {"license", "creator", "creditText", "copyrightNotice"};
constexpr Names kBookRequired = {"name", "author"};
constexpr Names kBookRecommended = {"isbn", "url", "workExample"};
constexpr Names kMovieRecommended = {"director", "dateCreated", "review", "aggregateRating"};
constexpr Names kProfilePageRecommended = {"dateCreated", "dateModified"};
// Names are compared with the JSON keys character by character, so the hyphen in "query-input" is
// part of the key.
constexpr Names kSearchActionRequired = {"target", "query-input"};
constexpr Names kPostalAddressRequired = {"streetAddress", "addressLocality", "addressCountry"};
constexpr Names kPostalAddressRecommended = {"postalCode", "addressRegion"};

// An empty list switches its check off: loops over it do nothing, and an empty one-of group is not
// tested at all.
constexpr std::span<const std::string_view> kNone;

// Each row gives the name, then the required, recommended and one-of lists; swapping two lists
// would still compile but turn warnings into errors. The first row with a matching name wins, so
// names must stay unique. Nested objects are checked on their own: an Offer inside a Product is
// held to the Offer row, while the Product only needs the property to be present. WebPage has no
// required list and can therefore give only warnings.
constexpr TypeRules kCatalogue[] = {
    {"Article", kArticleRequired, kArticleRecommended, kNone},
    {"NewsArticle", kArticleRequired, kArticleRecommended, kNone},
    {"BlogPosting", kArticleRequired, kArticleRecommended, kNone},
    {"Product", kProductRequired, kProductRecommended, kProductOneOf},
    {"Offer", kOfferRequired, kOfferRecommended, kNone},
    {"AggregateOffer", kAggregateOfferRequired, kAggregateOfferRecommended, kNone},
    {"BreadcrumbList", kBreadcrumbListRequired, kNone, kNone},
    {"ListItem", kListItemRequired, kListItemRecommended, kNone},
    {"FAQPage", kMainEntity, kNone, kNone},
    {"Question", kQuestionRequired, kNone, kNone},
    {"Answer", kText, kNone, kNone},
    {"HowTo", kHowToRequired, kHowToRecommended, kNone},
    {"HowToStep", kText, kHowToStepRecommended, kNone},
    {"Recipe", kNameImage, kRecipeRecommended, kNone},
    {"Event", kEventRequired, kEventRecommended, kNone},
    {"JobPosting", kJobPostingRequired, kJobPostingRecommended, kNone},
    {"LocalBusiness", kLocalBusinessRequired, kLocalBusinessRecommended, kNone},
    {"Organization", kName, kOrganizationRecommended, kNone},
    {"Person", kName, kPersonRecommended, kNone},
    {"VideoObject", kVideoObjectRequired, kVideoObjectRecommended, kNone},
    {"Review", kReviewRequired, kReviewRecommended, kNone},
    {"Rating", kRatingValue, kRatingRecommended, kNone},
    {"AggregateRating", kRatingValue, kRatingRecommended, kAggregateRatingOneOf},
    {"WebSite", kWebSiteRequired, kWebSiteRecommended, kNone},
    {"WebPage", kNone, kWebPageRecommended, kNone},
    {"Course", kCourseRequired, kCourseRecommended, kNone},
    {"SoftwareApplication", kName, kSoftwareApplicationRecommended, kSoftwareApplicationOneOf},
    {"Dataset", kNameDescription, kDatasetRecommended, kNone},
    {"ImageObject", kImageObjectRequired, kImageObjectRecommended, kNone},
    {"Book", kBookRequired, kBookRecommended, kNone},
    {"Movie", kNameImage, kMovieRecommended, kNone},
    {"ProfilePage", kMainEntity, kProfilePageRecommended, kNone},
    {"SearchAction", kSearchActionRequired, kNone, kNone},
    {"PostalAddress", kPostalAddressRequired, kPostalAddressRecommended, kNone},
};

// Matched case-sensitively against the end of a type name, so "FastFoodRestaurant" and plain
// "Restaurant" both count as businesses. A short suffix catches many names, so weigh a new one
// against types that merely end the same way.
constexpr std::string_view kBusinessSuffixes[] = {
    "Business", "Store",    "Restaurant", "Shop",     "Salon",    "Dentist",  "Physician",
    "Hotel",    "Cafe",     "Bar",        "Bakery",   "Gym",      "Clinic",   "Agency",
    "Service",  "School",   "Church",     "Museum",   "Library",  "Hospital", "Pharmacy",
    "Attorney", "Plumber",  "Electrician", "RealEstateAgent", "AutoRepair"};

// Keep each name here in the catalogue as well: a JSON-LD item without rules is returned before
// its rich result flag is set, whereas microdata is flagged from this list alone.
constexpr std::string_view kRichResultTypes[] = {
    "Article",  "NewsArticle", "BlogPosting",  "Product",        "BreadcrumbList",
    "FAQPage",  "HowTo",       "Recipe",       "Event",          "JobPosting",
    "Organization", "VideoObject", "Review",   "Course",         "SoftwareApplication",
    "Dataset",  "ImageObject", "Movie",        "ProfilePage",    "WebSite",
    "LocalBusiness", "Book"};

// Being constexpr, it also serves the compile-time lookup below. The scan is linear over a few
// dozen rows.
constexpr const TypeRules* find_entry(std::string_view name) {
  for (const auto& entry : kCatalogue)
    if (entry.name == name) return &entry;
  return nullptr;
}

constexpr const TypeRules* kLocalBusiness = find_entry("LocalBusiness");
// Guards the fallback at compile time: if the LocalBusiness row were renamed or removed, the
// lookup would give null, and reading its name here would stop the build.
static_assert(kLocalBusiness->name == "LocalBusiness");

}  // namespace

// The exact name goes first, so a type that gets its own row is no longer caught by a suffix.
// "Dentist" has no row and gets the LocalBusiness rules; "Thing" matches neither and gives
// nullptr, which validated_item takes as nothing to check.
const TypeRules* rules_for(std::string_view type_name) {
  if (const TypeRules* entry = find_entry(type_name)) return entry;
  for (std::string_view suffix : kBusinessSuffixes)
    if (type_name.ends_with(suffix)) return kLocalBusiness;
  return nullptr;
}

// Only exact names count and there is no suffix fallback: "Restaurant" is validated as a
// LocalBusiness but is not a rich result type. For JSON-LD, validated_item also requires that the
// item has no errors; warnings do not matter.
bool is_rich_result_type(std::string_view type_name) {
  return std::ranges::find(kRichResultTypes, type_name) != std::end(kRichResultTypes);
}

}  // namespace pagewick_core::parser::schema_rules
