// Detached minisign signatures (pre-hashed Ed25519) and the key that signs what the maker
// publishes: application updates, interface bundles and the remote configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vernair {

// The updater's public key as the application configuration carries it: the Base64
// encoding of a minisign public-key file (comment line, key line).
extern const char* const kUpdaterPublicKey;

// The key in force: kUpdaterPublicKey, unless a test replaced it. nullopt = no key.
std::optional<std::string> updater_public_key();

// Test seam: replaces the key for the rest of the process (nullopt = no key at all);
// restore_updater_public_key() brings back the built-in one.
void replace_updater_public_key_for_tests(std::optional<std::string> key);
void restore_updater_public_key();

// Checks a detached signature of data. public_key and signature are Base64 texts of a
// minisign public-key file and of a minisign signature file (surrounding white space is
// ignored). Throws Failure with the user-facing message when anything is wrong;
// `bad_signature` is the one for a signature that does not match, naming the document.
void verify_detached_signature(std::string_view public_key, std::string_view data, std::string_view signature,
                               std::string_view bad_signature = "界面更新的签名不对");

// The texts a caller names its refusals with, for callers that tell the cases apart.
struct SignatureTexts {
  std::string_view mismatch;   // the signature does not match the data
  std::string_view other_key;  // a well-formed signature by a key other than `public_key`
  std::string_view malformed;  // missing or unreadable signature
};

// The same check over a file's bytes, read in pieces (an application archive need not fit
// in memory). Throws Failure with one of `texts`, or the key's own problem.
void verify_file_signature(std::string_view public_key, const std::filesystem::path& file, std::string_view signature,
                           const SignatureTexts& texts);

}  // namespace vernair
