#pragma once
// The built-in word list, gzip-compressed, as the build generates it
// (core/cmake/embed_word_list.cmake): sorted lower-case words a to z, 2 to 28
// letters, one a line, no final line feed.

#include <cstddef>

namespace pagewick_core::text::spelling::detail {

extern const unsigned char kWordListGz[];
extern const std::size_t kWordListGzSize;
extern const std::size_t kWordListSize;   // bytes once inflated
extern const std::size_t kWordListCount;  // words

}  // namespace pagewick_core::text::spelling::detail
