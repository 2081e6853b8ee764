// The signed remote configuration: fetched from the maker's download server, checked
// against the updater key, applied to the YouTube client profiles and kept for the next
// start under the settings key "remote-config".
#include "base/commands.h"
#include "library/lib.h"
#include "net/net.h"
#include "base/services.h"
#include "net/signing.h"
#include "media/youtube.h"

namespace vernair::cmd {

namespace {
// The document is a few kilobytes; its signature a few hundred bytes.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;
constexpr size_t kMaxSignatureBytes = size_t{16} << 10;
}  // namespace

Json refresh_config(AppHandle&, AppState& state) {
  auto key = updater_public_key();
  if (!key || key->empty()) fail("缺少更新公钥");

  const std::string url = service_base("maker-download") + "/tools/config.json";

  // Once, without retries: the signature fetch below retries on its own.
  HttpRequest req;
  req.url = url;
  req.options.max_body = kMaxConfigBytes;
  HttpResponse resp = http_request(req);
  if (resp.status >= 400 && resp.status <= 599) fail(fmt("请求失败（{}）：{}", resp.status, url));
  const std::string body = std::move(resp.body);

  RequestOptions sig_opts;
  sig_opts.max_body = kMaxSignatureBytes;
  std::string signature = fetch_with_retry(url + ".sig", sig_opts);

  verify_detached_signature(*key, body, signature, "远程配置的签名不对");

  Json config;
  try {
    config = parse_outside_json(body);
  } catch (const JsonTextError& e) {
    fail(fmt("远程配置不是有效的 JSON（{}）", e.what()));
  }

  load_youtube_clients(config);
  state.with_db([&](Db& db) { settings_put(db, "remote-config", dump_json(config)); });
  return nullptr;
}

}  // namespace vernair::cmd
