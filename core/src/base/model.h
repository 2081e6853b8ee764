// Content-derived ids.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vernair {

// The first n (at most 40) lower-case hex digits of the SHA-1 of the text.
// 16 digits for show ids, 20 for episode ids, 24 for translation-cache keys.
std::string short_hash(std::string_view text, size_t n);

// Bytes as lower-case hexadecimal digits.
std::string hex_lower(const unsigned char* bytes, size_t n);

// Lower-case hex SHA-1 / SHA-256 of bytes.
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Lower-case hex SHA-256 of a file's bytes, read in pieces; fails when it cannot be read.
std::string sha256_file(const std::filesystem::path& p);

// The translation-cache key of a source text for a target language.
std::string tr_cache_key(std::string_view target, std::string_view source);

}  // namespace vernair
