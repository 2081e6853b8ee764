// Minisign keys and signatures made inside the tests (libsodium), in the files' Base64 form.
#pragma once

#include <sodium.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace vernair::test {

inline std::string b64(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string ed25519(const std::string& message, const std::string& sk) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(sk.data()));
  return sig;
}

struct TestKey {
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string pk = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk = std::string(crypto_sign_SECRETKEYBYTES, '\0');

  TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
    randombytes_buf(id.data(), id.size());
  }

  // Base64 of the public-key file, as the configuration carries it.
  std::string public_text() const {
    return b64("untrusted comment: minisign public key test\n" + b64("Ed" + id + pk) + "\n");
  }
};

struct SignOptions {
  bool prehashed = true;
  std::string trusted = "timestamp:1766000000\tfile:config.json\thashed";
  std::optional<std::string> key_id;          // a different id in the signature line
  std::optional<std::string> shown_trusted;  // a comment other than the one signed
};

// Base64 of a minisign signature file for data.
inline std::string sign(const TestKey& k, const std::string& data, const SignOptions& o = {}) {
  std::string message = data;
  if (o.prehashed) {
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  }
  std::string sig = ed25519(message, k.sk);
  std::string global = ed25519(sig + o.trusted, k.sk);
  std::string file = "untrusted comment: signature from minisign secret key\n" +
                     b64((o.prehashed ? "ED" : "Ed") + o.key_id.value_or(k.id) + sig) + "\n" +
                     "trusted comment: " + o.shown_trusted.value_or(o.trusted) + "\n" + b64(global) + "\n";
  return b64(file);
}

}  // namespace vernair::test
