#include "library/keys.h"

#include "base/commands.h"
#include "library/lib.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vernair {

namespace {

// Entries are found by service and user name alone, whatever schema name stored them.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "ai.morvel.vernair.ApiKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// One store operation at a time: the synchronous calls wait on D-Bus replies (and on an
// unlock prompt), and running them one by one keeps the shared service proxy simple.
std::timed_mutex& store_mutex() {
  static std::timed_mutex m;
  return m;
}

// A read of a key waits at most this long: an unlock prompt nobody answers, or a daemon that
// never replies, must not hold a chat or a translation for ever.
constexpr auto kReadLimit = std::chrono::seconds(4);

constexpr const char* kKeyringSilent =
    "系统密钥环打不开：几秒内没有回应，可能在等待解锁。请先解锁系统密钥环后重试";
constexpr const char* kKeyringMissing =
    "系统密钥环打不开：找不到系统的密钥环服务。请启动桌面的密钥环（例如 GNOME 密钥环）后重试";
constexpr const char* kKeyringLocked =
    "系统密钥环打不开：密钥环已锁定，解锁没有完成。请解锁系统密钥环后重试";
constexpr const char* kKeyringRefused = "系统密钥环打不开：密钥环拒绝了读取。请检查系统密钥环后重试";

struct Attributes {
  explicit Attributes(const std::string& name)
      : table(secret_attributes_build(key_schema(), "service", kAppId, "username", name.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
  GHashTable* table;
};

// One read, shared by the caller and the thread doing it: the caller may stop waiting
// (and leave) while the store still has not answered.
struct KeyRead {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> secret;
  const char* error = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  ~KeyRead() { g_object_unref(cancellable); }
};

// The library's own words stay in the log; the listener reads what to do.
// The secret's bytes; the value is given back.
std::string take_secret(SecretValue* value) {
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string secret(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  return secret;
}

const char* read_failed(const char* message, GError* err) {
  if (err) {
    std::fprintf(stderr, "Vernair: keyring read failed: %s\n", err->message ? err->message : "");
    g_error_free(err);
  }
  secret_service_disconnect();
  return message;
}

// The read itself: the secret, nothing for a missing entry, or sets `error`.
std::optional<std::string> read_from_store(const std::string& name, KeyRead& job) {
  std::unique_lock g(store_mutex(), std::defer_lock);
  if (!g.try_lock_for(kReadLimit)) {
    job.error = kKeyringSilent;
    return std::nullopt;
  }
  auto cancelled = [&] { return g_cancellable_is_cancelled(job.cancellable); };
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, job.cancellable, &err);
  if (!service) {
    job.error = read_failed(cancelled() ? kKeyringSilent : kKeyringMissing, err);
    return std::nullopt;
  }
  if (err) g_error_free(err);

  Attributes attrs(name);
  // Searching with unlock and loading the secrets in one call tells a locked entry (its
  // prompt dismissed) from a missing one, which a plain lookup answers alike.
  GList* found = secret_service_search_sync(
      service, key_schema(), attrs.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), job.cancellable, &err);
  g_object_unref(service);
  if (err) {
    job.error = read_failed(cancelled() ? kKeyringSilent : kKeyringRefused, err);
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  auto* item = static_cast<SecretItem*>(found->data);
  SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
  g_list_free_full(found, g_object_unref);
  if (!value) {
    job.error = read_failed(cancelled() ? kKeyringSilent : kKeyringLocked, nullptr);
    return std::nullopt;
  }
  return take_secret(value);
}


// Takes the error's text (freeing it) and lets the next call connect afresh, so a restarted
// keyring daemon is found again.
[[noreturn]] void store_failed(const char* what, GError* err) {
  std::string reason = err && err->message ? err->message : "操作被取消或被拒绝";
  if (err) g_error_free(err);
  secret_service_disconnect();
  throw KeyStoreError(fmt("{}：{}", what, lossy_utf8(reason)));
}

}  // namespace

KeyEntry::KeyEntry(SecretService* service, std::string name) : service_(service), name_(std::move(name)) {}

KeyEntry::~KeyEntry() {
  if (service_) g_object_unref(service_);
}

KeyEntry::KeyEntry(KeyEntry&& other) noexcept : service_(other.service_), name_(std::move(other.name_)) {
  other.service_ = nullptr;
}

std::optional<std::string> KeyEntry::get_secret() const {
  std::lock_guard g(store_mutex());
  Attributes attrs(name_);
  GError* err = nullptr;
  SecretValue* value = secret_service_lookup_sync(service_, key_schema(), attrs.table, nullptr, &err);
  if (err) store_failed("读取 API Key 失败", err);
  if (!value) return std::nullopt;
  return take_secret(value);
}

void KeyEntry::set_secret(const std::string& secret) const {
  std::lock_guard g(store_mutex());
  Attributes attrs(name_);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::string label = fmt("Vernair API Key: {}", name_);
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(service_, key_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value, nullptr, &err);
  secret_value_unref(value);
  if (!ok || err) store_failed("API Key 没有存进系统密钥环", err);
}

bool KeyEntry::delete_secret() const {
  std::lock_guard g(store_mutex());
  Attributes attrs(name_);
  GError* err = nullptr;
  gboolean removed = secret_service_clear_sync(service_, key_schema(), attrs.table, nullptr, &err);
  if (err) store_failed("删除 API Key 失败", err);
  if (removed) return true;
  // Nothing removed can also mean the entry sits in a locked keyring that was not unlocked;
  // then the key is still there and saying otherwise would mislead.
  GList* left = secret_service_search_sync(service_, key_schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &err);
  if (err) store_failed("删除 API Key 失败", err);
  bool still_there = left != nullptr;
  g_list_free_full(left, g_object_unref);
  if (still_there) throw KeyStoreError("删除 API Key 失败：系统密钥环已锁定，请解锁后再试");
  return false;
}

KeyEntry open_key_entry(const std::string& name) {
  std::lock_guard g(store_mutex());
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) store_failed("连不上系统的密钥环服务（Secret Service），无法读写 API Key", err);
  if (err) g_error_free(err);
  return KeyEntry(service, name);
}

std::optional<std::string> read_api_key(const std::string& name) {
  auto job = std::make_shared<KeyRead>();
  // The store's calls take a cancellable, but a prompt cancelled mid-way can still leave
  // them waiting: the read runs on its own thread, and the caller waits a bounded time.
  std::thread([job, name] {
    std::optional<std::string> secret = read_from_store(name, *job);
    std::lock_guard l(job->m);
    job->secret = std::move(secret);
    job->done = true;
    job->cv.notify_all();
  }).detach();
  std::unique_lock l(job->m);
  if (!job->cv.wait_for(l, kReadLimit + std::chrono::milliseconds(500), [&] { return job->done; })) {
    g_cancellable_cancel(job->cancellable);
    throw KeyStoreError(kKeyringSilent);
  }
  if (job->error) throw KeyStoreError(job->error);
  return std::move(job->secret);
}

namespace cmd {

Json set_api_key(AppHandle&, const std::string& provider, const std::string& key) {
  std::string trimmed = trim(key);
  KeyEntry entry = open_key_entry(provider);
  if (trimmed.empty()) {
    // Deleting what was never stored is fine; a store that refuses the deletion is
    // reported, since the key would otherwise stay behind unseen.
    entry.delete_secret();
    return nullptr;
  }
  entry.set_secret(trimmed);
  return nullptr;
}

Json has_api_key(AppHandle&, const std::string& provider) {
  auto key = read_api_key(provider);
  return key.has_value() && !key->empty();
}

}  // namespace cmd
}  // namespace vernair
