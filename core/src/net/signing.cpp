/*
 * Checks minisign signatures by peeling nested layers: the outer Base64 gives a small text file,
 * whose lines are split and whose Base64 fields are cut into key id, key and signature bytes. Both
 * verify functions share these parsers and then hash the data with BLAKE2b, comparing the digest
 * against the first signature and the comment against the second. A failure at any step throws, so
 * returning normally is the only sign of success. The built-in or replaced updater key lives
 * behind a mutex and is never read by the verify functions, which take the key as an argument.
 */
#include "net/signing.h"

#include "base/common.h"

#include <sodium.h>

#include <fstream>
#include <mutex>
#include <vector>

namespace vernair {

// Base64 of the public-key file made with `minisign -G` (key id 6C6123502B6C4D00).
const char* const kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkM2MTIzNTAyQjZDNEQwMApSV1FBVFd3clVDTmhiQVhhTUZUSTUrYjJp"
    "RDl4WFdhUHprdFBvdXlHdDZjRHBrZXhtRVVMbFlucgo=";

namespace {

std::mutex g_key_mutex;
// Kept apart from the optional below, because a replacement of nullopt means "no key" and must not
// fall back to the built-in one.
bool g_key_replaced = false;
std::optional<std::string> g_key_replacement;

constexpr size_t kKeyIdBytes = 8;

void init_sodium() {
  static std::once_flag once;
  // If the lambda throws, the once_flag stays unset and the next call tries again. sodium_init()
  // answers 1 when the library is already initialised, so only negative values are failures.
  std::call_once(once, [] {
    if (sodium_init() < 0) fail("无法初始化签名校验");
  });
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet with padding; the message says what is wrong.
std::string base64_decode(std::string_view text) {
  init_sodium();
  // This pass exists to name the 1-based position of a bad byte; white space counts as bad, so
  // callers trim first.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!is_base64_char(c) && c != '=') fail(fmt("Base64 解码失败：第 {} 个字符无效", i + 1));
  }
  // Rounded up so the buffer is never empty: 8 characters give 9 bytes of room for at most 6
  // decoded, and empty text still gets 3.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder stops at the first character it can't use and still
  // reports success. Comparing `end` with the end of the text is what rejects "QQ==QQ==", where
  // decoding stops after 4 of 8 characters.
  if (text.size() % 4 != 0 ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    fail("Base64 解码失败：长度或填充不对");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Base64 text -> UTF-8 text, as both outer layers are sent.
std::string decode_outer(std::string_view text) {
  std::string bytes = base64_decode(trim(text));
  if (lossy_utf8(bytes) != bytes) fail("Base64 解码后不是有效的 UTF-8 文本");
  return bytes;
}

// Accepts LF and CRLF endings. Blank lines at the end are dropped, so "a\nb\n" gives two lines,
// but blank lines in between stay and count against the callers' exact line counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  bool prehashed = false;
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// Base64 of a field inside a minisign file; the caller adds its own prefix.
std::string decode_field(const std::string& line, const char* what) {
  try {
    return base64_decode(trim(line));
  } catch (const Failure& f) {
    fail(fmt("{}：{}", what, f.what()));
  }
}

PublicKey parse_public_key(const std::string& text) {
  auto lines = lines_of(text);
  if (lines.size() != 2) fail("应为两行（注释行和密钥行）");
  if (lines[0].rfind("untrusted comment:", 0) != 0) fail("第一行应以 untrusted comment: 开头");
  std::string bin = decode_field(lines[1], "密钥行");
  // 2 algorithm bytes + 8 key id bytes + 32 key bytes = 42. The exact size is checked before any
  // substr, so the fields below always have their full length.
  if (bin.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) fail("密钥行长度不对");
  if (bin.compare(0, 2, "Ed") != 0) fail("不支持的密钥算法");
  return {bin.substr(2, kKeyIdBytes), bin.substr(2 + kKeyIdBytes)};
}

Signature parse_signature(const std::string& text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) fail("应为四行");
  if (lines[0].rfind("untrusted comment:", 0) != 0) fail("第一行应以 untrusted comment: 开头");
  std::string bin = decode_field(lines[1], "签名行");
  if (bin.size() != 2 + kKeyIdBytes + crypto_sign_BYTES) fail("签名行长度不对");
  Signature s;
  std::string alg = bin.substr(0, 2);
  // "ED" marks a signature over the BLAKE2b digest, "Ed" one over the data itself. Both parse
  // here; the verify functions refuse the second.
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") fail("不支持的签名算法");
  s.key_id = bin.substr(2, kKeyIdBytes);
  s.signature = bin.substr(2 + kKeyIdBytes);
  constexpr std::string_view prefix = "trusted comment: ";
  if (lines[2].rfind(prefix, 0) != 0) fail("第三行应以 trusted comment: 开头");
  // Kept byte for byte after the prefix, since the global signature covers this text; trimming it
  // would make valid signatures fail.
  s.trusted_comment = lines[2].substr(prefix.size());
  s.global_signature = decode_field(lines[3], "全局签名");
  if (s.global_signature.size() != crypto_sign_BYTES) fail("全局签名长度不对");
  return s;
}

// libsodium takes no length for the signature or the key, so they must be 64 and 32 bytes; the
// parsers guarantee that.
bool ed25519_ok(const std::string& sig, const std::string& message, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

std::optional<std::string> updater_public_key() {
  std::lock_guard g(g_key_mutex);
  if (g_key_replaced) return g_key_replacement;
  return std::string(kUpdaterPublicKey);
}

void replace_updater_public_key_for_tests(std::optional<std::string> key) {
  std::lock_guard g(g_key_mutex);
  g_key_replaced = true;
  g_key_replacement = std::move(key);
}

void restore_updater_public_key() {
  std::lock_guard g(g_key_mutex);
  g_key_replaced = false;
  g_key_replacement.reset();
}

void verify_detached_signature(std::string_view public_key, std::string_view data, std::string_view signature,
                               std::string_view bad_signature) {
  init_sodium();
  // Both outer layers are decoded before either is parsed, so a Base64 error in the signature is
  // reported ahead of a malformed key.
  std::string key_text = decode_outer(public_key);
  std::string sig_text = decode_outer(signature);
  PublicKey key;
  try {
    key = parse_public_key(key_text);
  } catch (const Failure& f) {
    fail(fmt("公钥无效：{}", f.what()));
  }
  Signature sig;
  try {
    sig = parse_signature(sig_text);
  } catch (const Failure& f) {
    fail(fmt("签名格式无效：{}", f.what()));
  }
  // Only the pre-hashed form: the legacy one signs the data itself.
  if (!sig.prehashed || sig.key_id != key.key_id) fail(std::string(bad_signature));
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  if (!ed25519_ok(sig.signature, digest, key.key)) fail(std::string(bad_signature));
  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this signature. The algorithm and key id bytes are not part of the message.
  if (!ed25519_ok(sig.global_signature, sig.signature + sig.trusted_comment, key.key)) fail(std::string(bad_signature));
}

void verify_file_signature(std::string_view public_key, const std::filesystem::path& file, std::string_view signature,
                           const SignatureTexts& texts) {
  init_sodium();
  std::string key_text = decode_outer(public_key);
  PublicKey key;
  try {
    key = parse_public_key(key_text);
  } catch (const Failure& f) {
    fail(fmt("公钥无效：{}", f.what()));
  }
  if (trim(signature).empty()) fail(std::string(texts.malformed));
  Signature sig;
  try {
    // Decoding sits inside the try here, so Base64 and UTF-8 errors also become `malformed`,
    // unlike in verify_detached_signature, where they keep their own text.
    sig = parse_signature(decode_outer(signature));
  } catch (const Failure&) {
    fail(std::string(texts.malformed));
  }
  // Tested before the form of the signature, so a legacy signature by a different key is reported
  // as `other_key`, not `mismatch`.
  if (sig.key_id != key.key_id) fail(std::string(texts.other_key));
  if (!sig.prehashed) fail(std::string(texts.mismatch));
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(std::string(texts.mismatch));
  std::vector<char> buf(1 << 16);
  // The last short read sets eof and fail but still delivers bytes, so gcount() decides what is
  // hashed: a 70000-byte file gives 65536, then 4464. An empty file hashes zero bytes.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(n));
  }
  // Reaching the end also sets failbit, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) fail(std::string(texts.mismatch));
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  // The length must equal the one given to crypto_generichash_init, as BLAKE2b mixes the output
  // length into its state.
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  if (!ed25519_ok(sig.signature, digest, key.key)) fail(std::string(texts.mismatch));
  if (!ed25519_ok(sig.global_signature, sig.signature + sig.trusted_comment, key.key)) fail(std::string(texts.mismatch));
}

}  // namespace vernair
