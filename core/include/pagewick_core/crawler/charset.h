#pragma once
// Character sets by WHATWG Encoding Standard labels, decoded through ICU.
// Pure functions without shared state: callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace pagewick_core::crawler::charset {

// The encoding's name ("windows-1252", "utf-8", …) for a label, matched
// after ASCII lower-casing and trimming ASCII white space; nullopt for a
// label the standard does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes bytes in the named encoding (a name encoding_for_label gives) to
// UTF-8. Malformed or unmappable sequences become U+FFFD; "replacement"
// gives one U+FFFD for any non-empty input. An unknown name decodes as UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding);

}  // namespace pagewick_core::crawler::charset
