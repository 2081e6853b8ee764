/*
 * Hashes text and files with OpenSSL and writes the digests as lower-case hex, from which the
 * short ids and cache keys are cut. Text in memory is digested in one call, a file piece by piece;
 * both ways end in hex_lower.
 */
#include "base/model.h"

#include "base/common.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vernair {

std::string hex_lower(const unsigned char* bytes, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x3c gives 3, then 12, so "3c".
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

std::string sha256_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail(fmt("无法读取 {}", p.filename().string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) fail("无法计算 SHA-256");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, yet its bytes count, so gcount()
    // decides and not the stream state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // End of file also sets the fail bit; only bad() means a real read error.
  if (in.bad()) fail(fmt("无法读取 {}", p.filename().string()));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out, &len)) fail("无法计算 SHA-256");
  return hex_lower(out, len);
}

std::string short_hash(std::string_view text, size_t n) { return sha1_hex(text).substr(0, std::min<size_t>(n, 40)); }

std::string tr_cache_key(std::string_view target, std::string_view source) {
  std::string joined(target);
  // The separator keeps pairs apart: "a" with "bc" joins to "a|bc", "ab" with "c" to "ab|c".
  joined += '|';
  joined += source;
  return short_hash(joined, 24);
}

}  // namespace vernair
