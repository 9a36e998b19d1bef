#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::util::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Bytes from outside (a child process, a web page, the OS) as valid UTF-8: every maximal
// invalid subsequence becomes one U+FFFD, as Python's "replace" error handler does.
std::string decode_lossy(std::string_view bytes);

bool is_valid(std::string_view text);

// Code points of valid UTF-8 text; invalid bytes read as U+FFFD.
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);
void append(std::string& out, char32_t cp);

std::size_t length(std::string_view text);
// The first `count` code points.
std::string cut(std::string_view text, std::size_t count);
// The last `count` code points.
std::string last(std::string_view text, std::size_t count);

// Python's str.isspace(): category Zs, or bidirectional class WS, B or S.
bool is_space(char32_t cp);
// Surrounding white space removed, as Python's str.strip() does.
std::string strip(std::string_view text);

// A letter or a number of any script, or "_"; a combining mark is not one.
bool is_word_char(char32_t cp);
// Simple case folding, one code point to one: Lan, LAN and lan fold alike, as do Đ and đ.
char32_t fold_case(char32_t cp);
// Every code point folded, so positions in the result are positions in `text`.
std::u32string fold(const std::u32string& text);

std::string nfc(std::string_view text);

}  // namespace corvane::util::utf8
