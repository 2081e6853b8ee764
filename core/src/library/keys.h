// API keys in the desktop's secret store (the freedesktop Secret Service, through
// libsecret). One entry per key name under the service `ai.morvel.vernair`; keys never go
// to the database, a file, a log line or a message.
#pragma once

#include "base/common.h"

#include <optional>
#include <string>

typedef struct _SecretService SecretService;

namespace vernair {

// The Secret Service could not be reached or refused the operation. The text is for the
// user and never holds a key.
struct KeyStoreError : Failure {
  using Failure::Failure;
};

// One entry of the secret store: service `ai.morvel.vernair`, user name the key name.
class KeyEntry {
 public:
  KeyEntry(SecretService* service, std::string name);
  ~KeyEntry();
  KeyEntry(KeyEntry&& other) noexcept;
  KeyEntry(const KeyEntry&) = delete;
  KeyEntry& operator=(const KeyEntry&) = delete;
  KeyEntry& operator=(KeyEntry&&) = delete;

  const std::string& name() const { return name_; }
  // The stored secret, nothing when there is no entry; throws KeyStoreError.
  std::optional<std::string> get_secret() const;
  // Stores the secret, replacing an earlier one; throws KeyStoreError.
  void set_secret(const std::string& secret) const;
  // Deletes the entry; answers whether there was one; throws KeyStoreError, also when the
  // entry stays because its keyring is locked.
  bool delete_secret() const;

 private:
  SecretService* service_;
  std::string name_;
};

// Connects to the secret store for this key name without reading or writing any item;
// throws KeyStoreError when no Secret Service can be reached.
KeyEntry open_key_entry(const std::string& name);

// The stored key, or nothing for a missing entry. An entry holding the empty text answers the
// empty text. Ends within a few seconds: a store that cannot be reached, stays locked or does
// not answer throws KeyStoreError with a text that tells the user what to do.
std::optional<std::string> read_api_key(const std::string& name);

}  // namespace vernair
