#include "shell/shell.h"

#include "shell/opener.h"
#include "shell/ota_bundle.h"

#include "shell/bridge.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "library/lib.h"
#include "library/search_index.h"
#include "shell/ota.h"
#include "shell/app_update.h"
#include "shell/updater.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace vernair {

namespace fs = std::filesystem;

namespace {

// Runs fn on the GTK main thread: at once when called there, else queued.
void on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// ---- the shell ----

class GtkShell : public AppHandle {
 public:
  shell_test::Hooks hooks;
  std::string token = random_token();
  // Part of every downloaded file's address on the interface server; only the page knows it.
  std::string media_secret = random_token();
  UiServerStart server;
  GtkWidget* window = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
  bool relaunch = false;
  int exit_code = 0;
  int interface_retries = 0;  // failed loads of the interface in a row

  void emit(const std::string& event, const Json& payload) override {
    enqueue(Json{{"k", "event"}, {"event", event}, {"payload", payload}});
  }

  void answer(const std::string& page, long long id, bool ok, const Json& value) {
    enqueue(Json{{"k", "answer"}, {"page", page}, {"id", id}, {"ok", ok}, {"value", value}});
  }

  // Answers, events and channel messages share one queue so the page sees them in the
  // order the core produced them (an `llm` delta before the chat's answer).
  void enqueue(Json item) {
    std::lock_guard g(queue_mutex_);
    queue_.push_back(std::move(item));
    if (flush_pending_) return;
    flush_pending_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
      static_cast<GtkShell*>(self)->flush();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  void flush() {
    Json batch = Json::array();
    {
      std::lock_guard g(queue_mutex_);
      for (auto& j : queue_) batch.push_back(std::move(j));
      queue_.clear();
      flush_pending_ = false;
    }
    if (view && !batch.empty()) run_script(deliver_script(batch));
  }

  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, eval_done, nullptr);
  }

  static void eval_done(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (v) g_object_unref(v);
    if (err) g_error_free(err);
  }

  void reload_main() override {
    on_main([this] {
      if (view) webkit_web_view_reload(view);
    });
  }

  void set_settings_label(const std::string& label) override {
    on_main([this, label] {
      if (GtkMenuItem* item = find_settings_item()) gtk_menu_item_set_label(item, label.c_str());
    });
  }

  // The desktop opener reports its failures (no default application, no file manager) as
  // the command's message, so it runs in the caller's thread.
  void open_with_default(const std::string& what) override {
    if (hooks.on_open) on_main([this, what] { hooks.on_open(what); });
    else opener::open_default(what);
  }

  void reveal_in_file_manager(const fs::path& file) override {
    if (hooks.on_reveal) on_main([this, file] { hooks.on_reveal(file.string()); });
    else opener::reveal(file);
  }

  // The first direct child with id `settings` of each top-level submenu, when it is a
  // plain item.
  GtkMenuItem* find_settings_item() {
    if (!menubar) return nullptr;
    GtkMenuItem* found = nullptr;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menubar));
    for (GList* t = tops; t && !found; t = t->next) {
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
      if (!sub) continue;
      GList* kids = gtk_container_get_children(GTK_CONTAINER(sub));
      for (GList* k = kids; k; k = k->next) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(k->data), "vernair-id"));
        if (id && std::string(id) == "settings") {
          if (GTK_IS_MENU_ITEM(k->data) && !GTK_IS_CHECK_MENU_ITEM(k->data) &&
              !gtk_menu_item_get_submenu(GTK_MENU_ITEM(k->data)))
            found = GTK_MENU_ITEM(k->data);
          break;
        }
      }
      g_list_free(kids);
    }
    g_list_free(tops);
    return found;
  }

  std::string bound_origin() const { return fmt("http://localhost:{}", server.port); }

 private:
  std::mutex queue_mutex_;
  std::deque<Json> queue_;
  bool flush_pending_ = false;
};

GtkShell* g_shell = nullptr;

// ---- menu ----

void on_menu_event(GtkShell& shell, const std::string& id) {
  if (id == "settings") shell.emit("open-settings", nullptr);
}

GtkWidget* menu_item(GtkWidget* menu, const char* label, std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  auto* heap = new std::function<void()>(std::move(action));
  g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
    (*static_cast<std::function<void()>*>(p))();
  }), heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* submenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_label(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

GtkWidget* build_menu(GtkShell& shell, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto edit = [&shell](const char* command) {
    return [&shell, command] { webkit_web_view_execute_editing_command(shell.view, command); };
  };
  // Undo and Redo stay together; the settings item closes the menu as its own group.
  GtkWidget* m = submenu(bar, "Edit");
  menu_item(m, "Undo", edit(WEBKIT_EDITING_COMMAND_UNDO));
  menu_item(m, "Redo", edit(WEBKIT_EDITING_COMMAND_REDO));
  gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
  menu_item(m, "Cut", edit(WEBKIT_EDITING_COMMAND_CUT));
  menu_item(m, "Copy", edit(WEBKIT_EDITING_COMMAND_COPY));
  menu_item(m, "Paste", edit(WEBKIT_EDITING_COMMAND_PASTE));
  menu_item(m, "Select All", edit(WEBKIT_EDITING_COMMAND_SELECT_ALL));
  gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
  GtkWidget* settings = menu_item(m, "设置…", [&shell] { on_menu_event(shell, "settings"); });
  g_object_set_data_full(G_OBJECT(settings), "vernair-id", g_strdup("settings"), g_free);
  gtk_widget_add_accelerator(settings, "activate", accel, GDK_KEY_comma, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);

  GtkWidget* w = submenu(bar, "Window");
  menu_item(w, "Minimize", [&shell] { gtk_window_iconify(GTK_WINDOW(shell.window)); });
  menu_item(w, "Maximize", [&shell] {
    if (gtk_window_is_maximized(GTK_WINDOW(shell.window))) gtk_window_unmaximize(GTK_WINDOW(shell.window));
    else gtk_window_maximize(GTK_WINDOW(shell.window));
  });
  menu_item(w, "Close Window", [&shell] { gtk_window_close(GTK_WINDOW(shell.window)); });

  GtkWidget* h = submenu(bar, "Help");
  menu_item(h, "About", [&shell] {
    gtk_show_about_dialog(GTK_WINDOW(shell.window), "program-name", "Vernair", "version", kAppVersion,
                          "comments", "海外好播客，配上中文字幕、精读与 AI 问答。", nullptr);
  });
  return bar;
}

// ---- shell operations the page may call ----

struct ShellReply {
  bool ok;
  Json value;
};

ShellReply shell_call(GtkShell& shell, const std::string& cmd, const Json& args) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bad = [&](const char* key) {
    return ShellReply{false, Json(fmt("invalid args `{}` for command `{}`", key, cmd))};
  };
  if (cmd == "plugin:window|set_fullscreen") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean()) return bad("value");
    if (it->get<bool>()) gtk_window_fullscreen(GTK_WINDOW(shell.window));
    else gtk_window_unfullscreen(GTK_WINDOW(shell.window));
    return {true, nullptr};
  }
  if (cmd == "plugin:window|is_fullscreen") return {true, shell.fullscreen};
  if (cmd == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) return bad("url");
    if (!opener_url_allowed(*url)) return {false, Json(fmt("不能打开这个地址：{}", *url))};
    try {
      shell.open_with_default(*url);
    } catch (const std::exception& e) {
      return {false, Json(e.what())};
    }
    return {true, nullptr};
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg("path");
    if (!path) return bad("path");
    std::error_code ec;
    if (path->empty() || !fs::path(*path).is_absolute() || !fs::exists(*path, ec))
      return {false, Json(fmt("文件不存在：{}", *path))};
    try {
      shell.reveal_in_file_manager(*path);
    } catch (const std::exception& e) {
      return {false, Json(e.what())};
    }
    return {true, nullptr};
  }
  if (cmd == "plugin:process|restart") {
    shell.relaunch = true;
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    return {true, nullptr};
  }
  return {false, Json(not_found_message(cmd))};
}

void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto call = parse_page_call(text ? text : "", shell.token);
  g_free(text);
  // Without the token the message came from a frame the bridge was not injected into.
  if (!call) return;
  const char* uri = webkit_web_view_get_uri(shell.view);
  std::string origin = origin_of(uri ? uri : "");
  std::optional<uint16_t> bound;
  if (shell.server.bound) bound = shell.server.port;
  std::string page = call->page;
  long long id = call->id;
  if (call->unreadable) {
    shell.answer(page, id, false, Json(*call->unreadable));
    return;
  }
  switch (route_call(call->cmd, origin, kMainWindowLabel, bound)) {
    case Route::Refused:
      shell.answer(page, id, false, Json(refusal_message(call->cmd, origin)));
      return;
    case Route::Unknown:
      shell.answer(page, id, false, Json(not_found_message(call->cmd)));
      return;
    case Route::Shell: {
      if (is_updater_call(call->cmd)) {
        GtkShell* s = &shell;
        auto state = shell.state();
        updater_call(call->cmd, call->args, state ? state->data_dir : fs::path(),
                     [s, page, id](bool ok, Json v) { s->answer(page, id, ok, v); });
        return;
      }
      auto r = shell_call(shell, call->cmd, call->args);
      shell.answer(page, id, r.ok, r.value);
      return;
    }
    case Route::App: {
      GtkShell* s = &shell;
      bool known = dispatch_command(shell, call->cmd, call->args,
                                    [s, page, id](bool ok, const Json& v) { s->answer(page, id, ok, v); });
      if (!known) shell.answer(page, id, false, Json(not_found_message(call->cmd)));
      return;
    }
  }
}

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  Json v = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!v.is_discarded() && shell.hooks.on_message) shell.hooks.on_message(v);
}

// ---- asset scheme: downloaded files for the page's media elements, with byte ranges ----

void finish_not_found(WebKitURISchemeRequest* req) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "文件不存在");
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  auto state = shell.state();
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<fs::path> file;
  if (state && path) file = asset_file(state->data_dir / "downloads", path);
  if (!file) return finish_not_found(req);
  std::error_code ec;
  uint64_t size = fs::file_size(*file, ec);
  if (ec) return finish_not_found(req);

  const char* range_header = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req))
    range_header = soup_message_headers_get_one(h, "Range");
  ByteRange range = parse_range(range_header ? range_header : "", size);

  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(out, "Accept-Ranges", "bytes");
  soup_message_headers_append(out, "Access-Control-Allow-Origin", shell.bound_origin().c_str());
  soup_message_headers_append(out, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  GInputStream* stream = nullptr;
  int status = 200;
  gint64 length = static_cast<gint64>(size);
  if (range.kind == ByteRange::Unsatisfiable) {
    status = 416;
    length = 0;
    soup_message_headers_append(out, "Content-Range", fmt("bytes */{}", size).c_str());
    stream = g_memory_input_stream_new();
  } else {
    GFile* gf = g_file_new_for_path(file->c_str());
    GFileInputStream* fin = g_file_read(gf, nullptr, nullptr);
    g_object_unref(gf);
    if (!fin) {
      soup_message_headers_unref(out);
      return finish_not_found(req);
    }
    if (range.kind == ByteRange::Part) {
      status = 206;
      // A bounded range is read into memory (at most 16 MiB, an honest shorter answer
      // beyond that); an open one streams to the end of the file.
      constexpr uint64_t kMaxChunk = 16u << 20;
      bool to_end = range.end == size - 1;
      if (!to_end && range.end - range.start + 1 > kMaxChunk) range.end = range.start + kMaxChunk - 1;
      length = static_cast<gint64>(range.end - range.start + 1);
      soup_message_headers_append(out, "Content-Range",
                                  fmt("bytes {}-{}/{}", range.start, range.end, size).c_str());
      g_seekable_seek(G_SEEKABLE(fin), static_cast<goffset>(range.start), G_SEEK_SET, nullptr, nullptr);
      if (to_end) {
        stream = G_INPUT_STREAM(fin);
      } else {
        gsize want = static_cast<gsize>(length), got = 0;
        auto* buf = static_cast<guint8*>(g_malloc(want ? want : 1));
        g_input_stream_read_all(G_INPUT_STREAM(fin), buf, want, &got, nullptr, nullptr);
        g_object_unref(fin);
        length = static_cast<gint64>(got);
        stream = g_memory_input_stream_new_from_data(buf, static_cast<gssize>(got), g_free);
      }
    } else {
      stream = G_INPUT_STREAM(fin);
    }
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  gchar* type = g_content_type_guess(file->c_str(), nullptr, 0, nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  webkit_uri_scheme_response_set_content_type(resp, mime ? mime : "application/octet-stream");
  // Headers given to the response replace its content type: the media player needs it.
  soup_message_headers_append(out, "Content-Type", mime ? mime : "application/octet-stream");
  g_free(mime);
  g_free(type);
  webkit_uri_scheme_response_set_http_headers(resp, out);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- navigation: the main frame stays on the interface's origin ----

void hand_to_opener(GtkShell& shell, const char* uri) {
  if (!uri || !opener_url_allowed(uri)) return;
  try {
    shell.open_with_default(uri);
  } catch (const std::exception& e) {
    // A link click has nobody to answer; the desktop simply had no application for it.
    std::fprintf(stderr, "Vernair: %s\n", e.what());
  }
}

// The top frame's own documents: the interface's origin, or the local notice when no port
// was free. An empty page is no interface: in the top frame it would leave the window
// without commands and without reload.
bool own_page(const GtkShell& shell, const char* uri) {
  if (!uri) return false;
  if (!shell.server.bound) return std::string(uri) == "about:blank";
  return origin_of(uri) == shell.bound_origin();
}

// Frames may load web pages and the page's own documents; an address of any other scheme
// (one nobody serves, file:) is never loaded in the window.
bool frame_may_load(const char* uri) {
  std::string_view u = uri ? uri : "";
  for (std::string_view ok : {"http:", "https:", "about:", "data:", "blob:"})
    if (u.size() >= ok.size() && to_lower_ascii(u.substr(0, ok.size())) == ok) return true;
  return false;
}

// Puts the interface back into the top frame when something else is there.
void back_to_interface(GtkShell& shell) {
  g_idle_add([](gpointer d) -> gboolean {
    auto& sh = *static_cast<GtkShell*>(d);
    if (sh.view && sh.server.bound && !own_page(sh, webkit_web_view_get_uri(sh.view)))
      webkit_web_view_load_uri(sh.view, sh.bound_origin().c_str());
    return G_SOURCE_REMOVE;
  }, &shell);
}

// New windows never open inside the application; the top frame only ever shows the
// interface's own origin. Anything else goes to the desktop's browser when it may.
// Navigations are decided when they are asked for; WebKit does not say here which frame a
// navigation is for, so a top-frame load of another web address is caught at its answer
// (below) or, when none comes, at its failure (on_load_failed).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    hand_to_opener(shell, webkit_uri_request_get_uri(req));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (own_page(shell, uri) || frame_may_load(uri)) return FALSE;
    if (webkit_navigation_action_is_user_gesture(action)) hand_to_opener(shell, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(resp)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
    if (own_page(shell, uri)) return FALSE;
    hand_to_opener(shell, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // Frames may load empty and local documents, and WebKit does not say whose navigation it
  // was asked about; one that reached the top frame is caught here.
  if (event == WEBKIT_LOAD_COMMITTED && !own_page(shell, uri)) back_to_interface(shell);
  if (event == WEBKIT_LOAD_FINISHED && own_page(shell, uri)) shell.interface_retries = 0;
}

// A failed top-frame load never leaves an error page in place of the interface: away from
// it, the interface comes back; the interface itself is tried again a few times first.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  // A load replaced by another (a reload, a new navigation) shows no error page anyway.
  bool replaced = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                  g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!own_page(shell, failing_uri)) {
    back_to_interface(shell);
    return TRUE;
  }
  if (replaced || !shell.server.bound || shell.interface_retries >= 3) return FALSE;
  ++shell.interface_retries;
  g_timeout_add(1000, [](gpointer d) -> gboolean {
    auto& sh = *static_cast<GtkShell*>(d);
    if (sh.view) webkit_web_view_load_uri(sh.view, sh.bound_origin().c_str());
    return G_SOURCE_REMOVE;
  }, &shell);
  return TRUE;
}

std::string no_port_page() {
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Vernair</title>"
         "<body style=\"font-family:system-ui,sans-serif;padding:48px;color:#333\">"
         "<h2>Vernair 无法启动界面</h2>"
         "<p>本机端口 14327–14346 都被其他程序占用了。请关闭占用这些端口的程序后重新打开 Vernair。</p>";
}

// ---- start-up ----

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void start_again() {
  std::vector<std::string> args = own_command_line();
  // The path the process was started from: after an update it holds the new version.
  fs::path exe = own_executable();
  if (exe.empty() || args.empty()) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
}

// ---- automation: a WebDriver session drives the main window's view ----

// "0.2.8" -> 0, 2, 8; missing parts are 0.
void version_parts(const std::string& v, guint64 out[3]) {
  out[0] = out[1] = out[2] = 0;
  std::istringstream in(v);
  std::string part;
  for (int i = 0; i < 3 && std::getline(in, part, '.'); ++i) {
    try {
      out[i] = std::stoull(part);
    } catch (const std::exception&) {
      out[i] = 0;
    }
  }
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the one window the application has; it never opens another.
  return static_cast<GtkShell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vernair");
  guint64 v[3];
  version_parts(kAppVersion, v);
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// WebKit's sandbox for the web content needs bubblewrap, with the user namespaces it
// makes, and xdg-dbus-proxy. Containers and some CI machines forbid those namespaces, and
// the web process would then not start at all: a trial run of bubblewrap decides, and a
// start without the sandbox says so once.
bool web_sandbox_usable(std::string& why) {
  gchar* bwrap = g_find_program_in_path("bwrap");
  gchar* proxy = g_find_program_in_path("xdg-dbus-proxy");
  bool ok = false;
  if (!bwrap) {
    why = "bubblewrap (bwrap) is not installed";
  } else if (!proxy) {
    why = "xdg-dbus-proxy is not installed";
  } else {
    const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
                           "--die-with-parent", "--new-session", "true", nullptr};
    gint status = 0;
    GError* err = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                nullptr, nullptr, &status, &err);
    if (!ran) {
      why = err ? err->message : "bubblewrap did not start";
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
      why = "bubblewrap cannot make its namespaces on this system";
    } else {
      ok = true;
    }
    if (err) g_error_free(err);
  }
  g_free(bwrap);
  g_free(proxy);
  return ok;
}

void choose_web_sandbox(WebKitWebContext* ctx) {
  std::string why;
  if (web_sandbox_usable(why)) {
    webkit_web_context_set_sandbox_enabled(ctx, TRUE);
    return;
  }
  static bool told = false;
  if (!told) std::fprintf(stderr, "Vernair: the web content runs without its sandbox: %s\n", why.c_str());
  told = true;
}

GtkWidget* build_window(GtkShell& shell) {
  const bool automation = shell.hooks.options.automation;
  auto state = shell.state();
  fs::path web_data = state->data_dir / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", (web_data / "cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  choose_web_sandbox(ctx);  // before the first web process starts
  webkit_web_context_register_uri_scheme(ctx, "asset", on_asset_request, &shell, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "asset");
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge = bridge_script(shell.token, kAppVersion, shell.media_secret, page_services());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-received::vernair", G_CALLBACK(on_page_message), &shell);
  webkit_user_content_manager_register_script_message_handler(ucm, kBridgeHandler);
  if (!shell.hooks.extra_script.empty()) {
    WebKitUserScript* extra =
        webkit_user_script_new(shell.hooks.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, extra);
    webkit_user_script_unref(extra);
  }
  if (shell.hooks.on_message) {
    g_signal_connect(ucm, "script-message-received::vernairTest", G_CALLBACK(on_test_message), &shell);
    webkit_user_content_manager_register_script_message_handler(ucm, "vernairTest");
  }

  // Media may start on its own: the next episode begins when one ends, long after any click.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "website-policies", policies, "is-controlled-by-automation", automation,
                                            nullptr));
  g_object_unref(policies);
  g_object_unref(ctx);
  g_object_unref(ucm);
  shell.view = WEBKIT_WEB_VIEW(view);
  if (shell.hooks.on_message) {
    WebKitSettings* s = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &shell);
  // A session that ends closes its browsing context: that is the window.
  if (automation)
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
      auto* s = static_cast<GtkShell*>(d);
      if (s->window) gtk_widget_destroy(s->window);
    }), &shell);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell.window = win;
  gtk_window_set_title(GTK_WINDOW(win), "Vernair");
  gtk_window_set_default_size(GTK_WINDOW(win), 1360, 880);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(win, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer d) -> gboolean {
    static_cast<GtkShell*>(d)->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }), &shell);
  g_signal_connect(win, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer d) {
    static_cast<GtkShell*>(d)->emit(kFocusEvent, static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w))));
  }), &shell);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The content's minimum is the window's: GTK keeps it and tells the window manager.
  gtk_widget_set_size_request(box, 980, 640);
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(win), accel);
  g_object_unref(accel);
  shell.menubar = build_menu(shell, accel);
  gtk_box_pack_start(GTK_BOX(box), shell.menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);

  // The window loads only the port this process bound; with none, a local notice instead
  // of whatever another program serves there.
  if (shell.server.bound) webkit_web_view_load_uri(shell.view, shell.bound_origin().c_str());
  else webkit_web_view_load_html(shell.view, no_port_page().c_str(), "about:blank");
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  return win;
}

int run_shell(const shell_test::Hooks& hooks) {
  // The desktop matches the window to the installed entry and its icon by this name.
  g_set_prgname("ai.morvel.vernair");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Vernair: running the application failed: cannot open the display\n", stderr);
    return 1;
  }
  gdk_set_program_class("ai.morvel.vernair");
  gtk_window_set_default_icon_name("ai.morvel.vernair");
  if (hooks.options.automation) allow_updater_key_from_environment();
  own_executable();  // noted before an update can move the running image's tree
  auto* shell = new GtkShell();  // lives until the process ends
  shell->hooks = hooks;
  g_shell = shell;
  set_app_handle(shell);

  std::shared_ptr<AppState> state;
  try {
    // Data folder, library, stored settings, remote configuration.
    state = setup_core(resolve_data_dir());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    return 101;
  }
  auto serve_dir = std::make_shared<UiServeDir>(ui_bundle_boot_check(state->data_dir));
  AssetLookup lookup = [](const std::string& path) { return lookup_embedded(embedded_ui_files(), path); };
  auto media = std::make_shared<MediaFiles>();
  media->secret = shell->media_secret;
  media->downloads = [downloads = state->data_dir / "downloads"]() -> std::optional<fs::path> { return downloads; };
  shell->server = hooks.first_port
                      ? start_ui_server(lookup, serve_dir, hooks.first_port, hooks.port_count, media)
                      : start_ui_server(lookup, serve_dir, kUiFirstPort, kUiPortCount, media);
  shell->manage(state);
  build_window(*shell);
  // Only once the window exists: the watchdog may reload it.
  start_ui_bundle_watchdog(*shell, state->data_dir, serve_dir);
  // Transcripts stored before the searchable text existed (or changed behind its back).
  start_search_index_catch_up(state);

  gtk_main();
  if (shell->relaunch) {
    stop_ui_servers();
    start_again();
  }
  return shell->exit_code;
}

}  // namespace

ShellOptions shell_options(const std::vector<std::string>& args) {
  ShellOptions o;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") o.automation = true;
  return o;
}

int run_application(const ShellOptions& options) {
  shell_test::Hooks hooks;
  hooks.options = options;
  return run_shell(hooks);
}

// ---- page channels ----

std::optional<PageChannel> PageChannel::from_arg(const Json& arg) {
  if (!arg.is_object()) return std::nullopt;
  auto id = arg.find("__vernairChannel");
  auto page = arg.find("page");
  if (id == arg.end() || !id->is_number_integer() || page == arg.end() || !page->is_string()) return std::nullopt;
  PageChannel c;
  c.id_ = id->get<long long>();
  c.page_ = page->get<std::string>();
  return c;
}

void PageChannel::send(const Json& message) {
  if (!g_shell) return;
  g_shell->enqueue(Json{{"k", "channel"}, {"page", page_}, {"id", id_}, {"index", next_++}, {"message", message}});
}

void PageChannel::end() {
  if (!g_shell) return;
  g_shell->enqueue(Json{{"k", "channel"}, {"page", page_}, {"id", id_}, {"index", next_++}, {"end", true}});
}

// ---- test access ----

namespace shell_test {

int run(const Hooks& hooks) { return run_shell(hooks); }
AppHandle& app() { return *g_shell; }
uint16_t port() { return g_shell->server.port; }
bool port_bound() { return g_shell->server.bound; }
bool web_sandboxed() {
  return g_shell->view && webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(g_shell->view));
}
unsigned long window_xid() {
  GdkWindow* w = gtk_widget_get_window(g_shell->window);
  return w ? GDK_WINDOW_XID(w) : 0;
}
std::string settings_label() {
  GtkMenuItem* item = g_shell->find_settings_item();
  return item ? gtk_menu_item_get_label(item) : "";
}
void eval(const std::string& script) { g_shell->run_script(script); }
void quit(int code) {
  g_shell->exit_code = code;
  gtk_main_quit();
}

}  // namespace shell_test

}  // namespace vernair
