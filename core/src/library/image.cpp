#include "library/image.h"

#include "base/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vernair {

namespace fs = std::filesystem;

std::optional<fs::path> xdg_user_dir(std::string_view entry) {
  const char* home = std::getenv("HOME");
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) config = xdg;
  else if (home && *home) config = fs::path(home) / ".config";
  else return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string want = "XDG_" + std::string(entry) + "_DIR";
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    auto eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)) != want) continue;
    std::string v = trim(line.substr(eq + 1));
    if (v.size() < 2 || v.front() != '"') continue;
    auto close = v.find('"', 1);
    if (close == std::string::npos) continue;
    v = v.substr(1, close - 1);
    fs::path p;
    if (v.rfind("$HOME", 0) == 0) {
      if (!home) continue;
      std::string rest = v.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      // "$HOME/" alone means the folder is switched off.
      if (rest.empty() || rest == "/") continue;
      p = fs::path(home) / rest.substr(1);
    } else if (!v.empty() && v[0] == '/') {
      p = v;
    } else {
      continue;
    }
    found = p;  // the last entry of the name wins, as in the shell the file is written for
  }
  return found;
}

namespace {
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_decode_strict(std::string_view in) {
  size_t pad_at = in.find('=');
  size_t symbols = pad_at == std::string_view::npos ? in.size() : pad_at;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool ok = i < symbols ? b64_value(c) >= 0 : c == '=';
    if (!ok) fail(fmt("Invalid symbol {}, offset {}.", static_cast<int>(c), i));
  }
  if (symbols % 4 == 1) fail(fmt("Invalid input length: {}", symbols));
  size_t pad = in.size() - symbols;
  if (pad != (4 - symbols % 4) % 4) fail("Invalid padding");
  if (symbols % 4 != 0) {
    int last = b64_value(static_cast<unsigned char>(in[symbols - 1]));
    int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (last & unused_mask)
      fail(fmt("Invalid last symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(in[symbols - 1])),
               symbols - 1));
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  unsigned buf = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    buf = (buf << 6) | static_cast<unsigned>(b64_value(static_cast<unsigned char>(in[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The bidirectional controls (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069): in a
// name they make it display in another order than it reads ("gnp.exe" shown as "exe.png").
bool bidi_control(std::string_view ch) {
  static const std::string_view controls[] = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
                                              "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};
  for (auto c : controls)
    if (ch == c) return true;
  return false;
}

// A name with nothing left after cleaning: never a hidden ".png".
constexpr const char* kDefaultName = "Vernair";

// Keeps at most 60 characters, dropping the ones no file name may hold, every control
// character (NUL would cut the path short; the others hide in a file manager or a terminal)
// and the bidirectional controls.
std::string clean_file_name(const std::string& name) {
  static const std::string_view banned = "/\\:*?\"<>|";
  std::string out;
  size_t kept = 0, i = 0;
  while (i < name.size() && kept < 60) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    len = std::min(len, name.size() - i);
    bool control = (len == 1 && (c < 0x20 || c == 0x7f)) ||
                   (len == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0);  // U+0080–U+009F
    control = control || bidi_control(std::string_view(name).substr(i, len));
    if (control || (len == 1 && banned.find(static_cast<char>(c)) != std::string_view::npos)) {
      i += len;
      continue;
    }
    out.append(name, i, len);
    i += len;
    ++kept;
  }
  return out.empty() ? kDefaultName : out;
}
}  // namespace

namespace cmd {

Json save_image(AppHandle&, const std::string& name, const std::string& base64) {
  static const std::string prefix = "data:image/png;base64,";
  std::string_view payload = base64;
  while (payload.starts_with(prefix)) payload.remove_prefix(prefix.size());
  std::string bytes = base64_decode_strict(payload);

  auto folder = xdg_user_dir("DOWNLOAD");
  if (!folder) folder = xdg_user_dir("DESKTOP");
  if (!folder) fail("找不到下载文件夹");

  std::string clean = clean_file_name(name);
  for (uint32_t counter = 1;; ++counter) {
    fs::path candidate = *folder / (counter == 1 ? clean + ".png" : fmt("{} {}.png", clean, counter));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    // Written aside and moved in without replacing: a file or link that appears under the
    // name meanwhile is never overwritten; the next counter is taken instead.
    bool placed = false;
    try {
      placed = write_file_whole(candidate.string(), bytes, false);
    } catch (const Failure& f) {
      fail(fmt("保存图片失败（{}）", f.what()));
    }
    if (!placed) continue;
    return lossy_utf8(candidate.string());
  }
}

Json open_privacy_settings(AppHandle&) { return nullptr; }

}  // namespace cmd
}  // namespace vernair
