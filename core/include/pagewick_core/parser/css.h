#pragma once
// CSS selectors translated to XPath 1.0, so that libxml2 evaluates them.
//
// Understood: type selectors and "*", "#id", ".class", attribute selectors
// ([a], [a=v], [a~=v], [a|=v], [a^=v], [a$=v], [a*=v], values as identifiers
// or quoted strings, with the flag i (ASCII case ignored) or s), the
// descendant, ">", "+" and "~" combinators, selector lists with ",", the
// structural pseudo-classes (:root, :empty, :first-child, :last-child,
// :only-child, :nth-child(), :nth-last-child() with an+b, odd or even, and
// the same -of-type, which need an element name before them since XPath 1.0
// cannot name an element's own type), :not(), :is(), :where() with
// selector lists, and :has() with relative selectors (not nested). CSS
// escapes are read in names and strings. Anything else is refused with a
// reason that names it and where it stands.
//
// Element and attribute names are matched in ASCII lower case, as the HTML
// parser stores them; ids, classes and attribute values are compared exactly.
// Pure functions; any thread.

#include <string>
#include <string_view>

#include "pagewick_core/error.h"

namespace pagewick_core::parser::css {

// An absolute XPath expression that selects the elements of a document the
// selector matches, in document order. Fails with
// Error::invalid and a readable reason ("unsupported pseudo-class ':hover'",
// "unexpected '}' at position 4").
Result<std::string> to_xpath(std::string_view selector);

}  // namespace pagewick_core::parser::css
