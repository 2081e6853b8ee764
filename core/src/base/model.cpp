#include "base/model.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vernair {

std::string hex_lower(const unsigned char* bytes, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 15];
  }
  return s;
}

static std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr)) throw std::runtime_error("digest failed");
  return hex_lower(out, len);
}

std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }
std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string short_hash(std::string_view text, size_t n) { return sha1_hex(text).substr(0, std::min<size_t>(n, 40)); }

std::string tr_cache_key(std::string_view target, std::string_view source) {
  std::string joined(target);
  joined += '|';
  joined += source;
  return short_hash(joined, 24);
}

}  // namespace vernair
