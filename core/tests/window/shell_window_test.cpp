// The real window under X: the page bridge driven from a script injected into the page, the
// menu accelerator pressed with xdotool, and the built application started as a user would.
// ctest runs every test in a process of its own (each builds one shell).
#include "base/services.h"
#include "shell/bridge.h"
#include "shell/ota.h"
#include "shell/shell.h"

#include "support/fake_http.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>

// Declared outside the namespace on purpose: inside it, this would name a different variable and
// fail to link. start_app copies the environment from here.
extern char** environ;

namespace vernair {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test itself would carry on. An empty DISPLAY counts as none.
#define REQUIRE_DISPLAY()                                                                   \
  do {                                                                                      \
    const char* d = std::getenv("DISPLAY");                                                 \
    if (!d || !*d) GTEST_SKIP() << "no DISPLAY: window tests run under xvfb-run (scripts/test.sh)"; \
  } while (0)

// Occupies a loopback port so that another bind to it fails. Returns the socket, which the caller
// must close to free the port, or -1 if the port is already taken.
int hold_v4(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Helpers every page scenario uses: settle a promise into {ok, value, type}, report a step.
const char* kPagePrelude = R"JS(
window.__t = {
  settle: function (p) {
    return p.then(function (v) { return { ok: true, value: v === undefined ? null : v }; },
                  function (v) { return { ok: false, value: v, type: typeof v }; });
  },
  report: function (step, data) {
    window.webkit.messageHandlers.vernairTest.postMessage(JSON.stringify({ step: step, data: data || null }));
  },
  loaded: new Promise(function (r) {
    if (document.readyState === 'complete') r(); else window.addEventListener('load', function () { r(); });
  })
};
)JS";

// Runs the shell with a page scenario; collects the reported steps by name. The scenario
// calls report('done') to end; `on_step` may act on a step (on the main thread).
struct Scenario {
  std::string script;
  // Called after the step is stored, so it may read steps as well as its arguments.
  std::function<void(const std::string& step, const Json& data)> on_step;
  std::vector<std::string> opened, revealed;
  std::map<std::string, Json> steps;
  // Stays -1 until run returns; a scenario that finishes leaves 0, one that runs out of time
  // leaves 2.
  int exit_code = -1;

  void run(int timeout_seconds = 60) {
    // The interface's own start (its first-run subscriptions) reaches no outside host.
    std::vector<std::unique_ptr<test::ScopedService>> offline;
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
    // The redirections last as long as this vector, that is until the shell has stopped.
    for (const auto& name : service_names()) offline.push_back(std::make_unique<test::ScopedService>(name, refused));
    shell_test::Hooks hooks;
    // The prelude must come first, since the scenario scripts use __t from their first statement.
    hooks.extra_script = std::string(kPagePrelude) + script;
    hooks.on_message = [this](const Json& m) {
      std::string step = m.value("step", "");
      // A step reported twice keeps its latest data, and a message without data is stored as null.
      steps[step] = m.contains("data") ? m["data"] : Json();
      if (on_step) on_step(step, steps[step]);
      if (step == "done") shell_test::quit(0);
    };
    hooks.on_open = [this](const std::string& what) { opened.push_back(what); };
    hooks.on_reveal = [this](const std::string& what) { revealed.push_back(what); };
    // A script that hangs or throws before its last report would leave the main loop running for
    // good. Code 2 makes the test's check on exit_code fail, and the message then names the steps
    // that did arrive.
    g_timeout_add_seconds(timeout_seconds, [](gpointer) -> gboolean {
      shell_test::quit(2);
      return G_SOURCE_REMOVE;
    }, nullptr);
    exit_code = shell_test::run(hooks);
  }

  // The names come out in alphabetical order, not in order of arrival.
  std::string seen() const {
    std::string s;
    for (const auto& [k, v] : steps) s += k + " ";
    return s;
  }
};

TEST(ShellWindow, PageInvokesCommandsThroughTheBridge) {
  REQUIRE_DISPLAY();
  TempDir home;
  // Set before the shell starts, so that its database and downloads land in the temporary folder
  // and not in the user's own.
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  Scenario sc;
  sc.script = R"JS(
(async function () {
  await __t.loaded;
  var v = window.__vernair, s = __t.settle, out = {};
  out.version = v.version;
  out.fresh = await s(v.invoke('get_settings'));
  out.set = await s(v.invoke('set_settings', { settings: { theme: 'dark', proxy: '' } }));
  out.read = await s(v.invoke('get_settings'));
  out.task = await s(v.invoke('get_episode', { id: 'no-such-episode' }));
  out.taskBadArg = await s(v.invoke('get_episode', { id: 5 }));
  out.unknown = await s(v.invoke('no_such_command', {}));
  out.badArg = await s(v.invoke('get_blob', { episodeId: 1, kind: 'zh' }));
  // The interface labels the menu in its own language before its frame appears; wait for
  // that, or its label lands after ours.
  while (!document.querySelector('.app')) await new Promise(function (r) { setTimeout(r, 50); });
  out.labels = await s(v.invoke('set_menu_labels', { labels: ['Test label', 'ignored'] }));
  __t.report('labelled');
  out.exit = await s(v.invoke('plugin:process|exit', {}));
  out.openFile = await s(v.openUrl('file:///etc/passwd'));
  out.openWeb = await s(v.openUrl('https://example.com/a'));
  out.update = await s(v.updater.check());
  try { window.__vernair = null; } catch (e) {}
  out.kept = window.__vernair === v;
  __t.report('bridge', out);
  __t.report('done');
})();
)JS";
  std::string label;
  // The label is read as soon as the page reports that it was set, while the shell and its menu
  // are still up.
  sc.on_step = [&](const std::string& step, const Json&) {
    if (step == "labelled") label = shell_test::settings_label();
  };
  sc.run();
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  const Json& o = sc.steps["bridge"];
  EXPECT_EQ(o["version"], "0.2.8");
  // settle turns undefined into null, so this means success with nothing saved yet.
  EXPECT_EQ(o["fresh"], Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(o["set"]["ok"], true);
  EXPECT_EQ(o["read"]["value"], Json({{"proxy", ""}, {"theme", "dark"}}));
  // An episode that does not exist is answered with null and is not an error.
  EXPECT_EQ(o["task"], Json({{"ok", true}, {"value", nullptr}}));
  // Rejections carry the plain message text, from the main thread and from a task alike.
  EXPECT_EQ(o["taskBadArg"], Json({{"ok", false},
                                   {"value", "invalid args `id` for command `get_episode`: invalid type: integer `5`, "
                                             "expected a string"},
                                   {"type", "string"}}));
  EXPECT_EQ(o["unknown"]["value"], "Command no_such_command not found");
  EXPECT_EQ(o["badArg"]["value"],
            "invalid args `episodeId` for command `get_blob`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(o["labels"], Json({{"ok", true}, {"value", nullptr}}));
  // That the later steps arrived at all also shows that the exit command did not end the process.
  EXPECT_EQ(o["exit"]["ok"], false);
  EXPECT_NE(o["exit"]["value"].get<std::string>().find("not allowed"), std::string::npos);
  EXPECT_EQ(o["openFile"]["ok"], false);
  EXPECT_EQ(o["openWeb"]["ok"], true);
  // Every service refuses here: the check asks both update endpoints and says so.
  EXPECT_EQ(o["update"], Json({{"ok", false}, {"value", "连不上更新服务器，请检查网络后再试"}, {"type", "string"}}));
  // The script tried to replace the bridge object with null; the page must go on seeing the same
  // object.
  EXPECT_EQ(o["kept"], true);
  // The file address was refused before it got to the opener, so the web address is the one entry.
  EXPECT_EQ(sc.opened, std::vector<std::string>{"https://example.com/a"});
  // The first label is the one given to the settings item; the extra one has no effect on it.
  EXPECT_EQ(label, "Test label");
}

TEST(ShellWindow, EventsAndChannelsFromWorkerThreadsArriveInOrder) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  Scenario sc;
  sc.script = R"JS(
(async function () {
  await __t.loaded;
  var v = window.__vernair, asr = [], onceCount = 0, offline = 0, msgs = [];
  await v.listen('asr', function (e) { asr.push(e.payload.n); });
  await v.once('model-download', function () { onceCount++; });
  var stop = await v.listen('offline', function () { offline++; });
  stop();
  await v.listen('yt-stream', function (e) {
    __t.report('events', { asr: asr, onceCount: onceCount, offline: offline, event: e.event });
  });
  var ch = v.channel(function (m) {
    msgs.push(m);
    if (m.last) __t.report('channel', { msgs: msgs });
  });
  __t.report('listening', { channel: JSON.parse(JSON.stringify(ch)) });
})();
)JS";
  // Declared outside the callback, so that the thread can be joined once the shell has stopped.
  std::thread worker;
  std::set<std::string> finished;
  sc.on_step = [&](const std::string& step, const Json& data) {
    // The worker starts after the page has registered its listeners, or the first events could go
    // by unheard.
    if (step == "listening") {
      auto ch = PageChannel::from_arg(data["channel"]);
      ASSERT_TRUE(ch);
      // The channel is copied into the thread, because the local one ends with this callback while
      // the worker is still sending.
      worker = std::thread([ch]() mutable {
        AppHandle& app = shell_test::app();
        for (int i = 0; i < 300; ++i) {
          app.emit("asr", Json{{"n", i}});
          // Sends at i = 0, 50, 100, 150, 200 and 250: six messages, numbered 0 to 5. The closing
          // one below makes seven.
          if (i % 50 == 0) ch->send(Json{{"i", i / 50}});
        }
        // Three events for a listener registered with once, which must run a single time.
        for (int i = 0; i < 3; ++i) app.emit("model-download", Json{{"id", "m"}});
        // The page has already cancelled this listener, so its count must stay at 0.
        app.emit("offline", Json{{"episodeId", "e"}});
        // Sent last among the events: if order is kept, the page has handled the others by the
        // time it reports on this one.
        app.emit("yt-stream", Json{{"videoId", "v"}});
        ch->send(Json{{"last", true}});
        ch->end();
      });
    }
    // Events and channel messages travel separately, so either report may come first. This script
    // has no "done" step; the second of the two reports ends the run.
    if (step == "events" || step == "channel") {
      finished.insert(step);
      if (finished.size() == 2) shell_test::quit(0);
    }
  };
  sc.run();
  // Destroying a thread that can still be joined ends the process. If the page never got as far as
  // "listening", no thread was started and there is nothing to join.
  if (worker.joinable()) worker.join();
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  const Json& e = sc.steps["events"];
  Json expected = Json::array();
  for (int i = 0; i < 300; ++i) expected.push_back(i);
  // Comparing the whole list catches lost, doubled and reordered events alike.
  EXPECT_EQ(e["asr"], expected);
  EXPECT_EQ(e["onceCount"], 1);
  EXPECT_EQ(e["offline"], 0);
  EXPECT_EQ(e["event"], "yt-stream");
  Json msgs = sc.steps["channel"]["msgs"];
  ASSERT_EQ(msgs.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(msgs[i]["i"], i);
}

TEST(ShellWindow, FramesWithoutTheBridgeCannotCallAndAssetsStayInDownloads) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  fs::path data = home.path() / "ai.morvel.vernair";
  // The alphabet repeats every 26 bytes, so a slice taken from a slightly wrong offset does not
  // match: bytes 10 to 19 must read "klmnopqrst".
  std::string audio;
  for (int i = 0; i < 1000; ++i) audio += static_cast<char>('a' + i % 26);
  // The blank in the name checks that the address made by convertFileSrc is escaped and decoded
  // again.
  write_file(data / "downloads/ep 1.mp3", audio);
  // Lies in the data folder, but beside downloads rather than in it.
  write_file(data / "private.txt", "not for the page");

  // A page of another origin inside the window forges a call with a guessed token.
  test::FakeHttp other;
  // The frame comes from the fake server's port, so its origin differs from the interface's. It
  // posts its message even if the forged call throws, so the page is not left waiting.
  other.route("/frame", 200, R"HTML(<!doctype html><script>
    try {
      window.webkit.messageHandlers.vernair.postMessage(JSON.stringify({ token: 'guess', page: 'p', id: 1,
        cmd: 'set_settings', args: { settings: { forged: true } } }));
    } catch (e) {}
    parent.postMessage('posted', '*');
  </script>)HTML", "text/html");

  Scenario sc;
  // dump_json turns each address and path into a quoted, escaped script literal, whatever
  // characters it holds.
  sc.script = "var OTHER = " + dump_json(Json(other.base() + "/frame")) + ";\n" +
              "var DL = " + dump_json(Json((data / "downloads").string())) + ";\n" +
              "var PRIVATE = " + dump_json(Json((data / "private.txt").string())) + ";\n" + R"JS(
(async function () {
  await __t.loaded;
  var v = window.__vernair, out = {};
  var posted = new Promise(function (r) { window.addEventListener('message', function (e) { if (e.data === 'posted') r(); }); });
  var f = document.createElement('iframe');
  f.src = OTHER;
  document.body.appendChild(f);
  await Promise.race([posted, new Promise(function (r) { setTimeout(r, 5000); })]);
  await new Promise(function (r) { setTimeout(r, 300); });
  out.settings = await __t.settle(v.invoke('get_settings'));

  async function get(url, range) {
    try {
      var r = await fetch(url, range ? { headers: { Range: range } } : {});
      var t = await r.text();
      return { status: r.status, body: t, range: r.headers.get('Content-Range') };
    } catch (e) { return { error: String(e) }; }
  }
  out.url = v.convertFileSrc(DL + '/ep 1.mp3');
  out.part = await get(out.url, 'bytes=10-19');
  out.tail = await get(out.url, 'bytes=990-');
  out.whole = await get(out.url);
  out.outside = await get(v.convertFileSrc(PRIVATE));
  out.dotdot = await get(v.convertFileSrc(DL + '/../private.txt'));
  __t.report('checks', out);
  __t.report('done');
})();
)JS";
  sc.run();
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  const Json& o = sc.steps["checks"];
  // The forged save never landed (the interface's own first-run save may have).
  EXPECT_EQ(o["settings"]["ok"], true);
  const Json& stored = o["settings"]["value"];
  EXPECT_TRUE(stored.is_null() || (stored.is_object() && !stored.contains("forged"))) << stored;
  // Without this, a frame that failed to load would let the check above pass with nothing forged.
  EXPECT_EQ(other.hits("/frame"), 1);
  EXPECT_EQ(o["part"]["status"], 206);
  // Both ends of a byte range are inclusive, so 10-19 means ten bytes.
  EXPECT_EQ(o["part"]["body"], audio.substr(10, 10));
  EXPECT_EQ(o["part"]["range"], "bytes 10-19/1000");
  // A range without an end runs to the last byte of the file, here ten bytes from 990.
  EXPECT_EQ(o["tail"]["body"], audio.substr(990));
  EXPECT_EQ(o["whole"]["status"], 200);
  EXPECT_EQ(o["whole"]["body"], audio);
  // Being inside the data folder is not enough to be served, and the page is told nothing beyond
  // "not found".
  EXPECT_EQ(o["outside"]["status"], 404) << o["outside"];
  // The path starts with the downloads folder as text but leaves it through "..", so comparing
  // prefixes alone would let it through.
  EXPECT_EQ(o["dotdot"]["status"], 404) << o["dotdot"];
}

TEST(ShellWindow, OtherAddressesGoToTheDesktopBrowser) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  test::FakeHttp other;
  other.route("/away", 200, "<!doctype html><p>another site</p>", "text/html");
  Scenario sc;
  // Three links are clicked: a new-window link, a mail address with Ctrl held, and a file address.
  // Last, the page sends its own top frame to another site. The timer is set before that, so
  // "stayed" is reported if the interface survives.
  sc.script = "var AWAY = " + dump_json(Json(other.base() + "/away")) + ";\n" + R"JS(
(async function () {
  await __t.loaded;
  if (location.hostname !== 'localhost') { __t.report('left', { href: location.href }); return; }
  var a = document.createElement('a');
  a.href = 'https://example.com/blank';
  a.target = '_blank';
  document.body.appendChild(a);
  a.click();
  var b = document.createElement('a');
  b.href = 'mailto:someone@example.com';
  document.body.appendChild(b);
  b.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
  var c = document.createElement('a');
  c.href = 'file:///etc/passwd';
  c.target = '_blank';
  document.body.appendChild(c);
  c.click();
  setTimeout(function () {
    __t.report('stayed', { href: location.href });
    __t.report('done');
  }, 1500);
  location.href = AWAY;
})();
)JS";
  sc.run(30);
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  // The injected script also runs in a page that replaces the interface; there the host is not
  // localhost, so it reports "left" with the address it finds.
  EXPECT_FALSE(sc.steps.count("left")) << sc.steps["left"];
  EXPECT_EQ(sc.steps["stayed"]["href"].get<std::string>().rfind("http://localhost:", 0), 0u);
  // A set, because the order in which the requests reach the opener does not matter here. The file
  // address must be missing from it.
  std::set<std::string> opened(sc.opened.begin(), sc.opened.end());
  EXPECT_EQ(opened, (std::set<std::string>{"https://example.com/blank", "mailto:someone@example.com",
                                           other.base() + "/away"}));
}

// After a real click inside an embedded page of another origin, that page asks the top
// frame to go to an address that never answers: a scheme nobody serves, then a dead port.
// The top frame keeps the interface (no error page in its place), and it still commands.
TEST(ShellWindow, AFramedPageCannotTakeTheTopFrameAway) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  test::FakeHttp other;
  // The frame reads its target from the part of its address after #, so one page serves for the
  // three attempts.
  other.route("/frame", 200, R"HTML(<!doctype html><body style="margin:0;height:100vh;background:#fc0"><script>
    document.addEventListener('click', function () {
      parent.postMessage('clicked', '*');
      top.location.href = decodeURIComponent(location.hash.slice(1));
    });
    parent.postMessage('frame-ready', '*');
  </script>)HTML", "text/html");
  const Json targets =
      Json::array({"vernair://localhost/index.html", fmt("http://127.0.0.1:{}/", test::closed_port()), "about:blank"});
  Scenario sc;
  // sessionStorage outlives a reload of the interface. The script stores the next step and the
  // pending one before it asks for the click, so a restarted script reports the interrupted step
  // and goes on with the next instead of repeating it.
  sc.script = "var FRAME = " + dump_json(Json(other.base() + "/frame")) + ";\nvar TARGETS = " + dump_json(targets) +
              ";\n" + R"JS(
(async function () {
  await __t.loaded;
  if (location.hostname !== 'localhost') { __t.report('left', { href: location.href }); return; }
  var v = window.__vernair;
  // A reload of the interface starts this again: the step in progress is then reported.
  var pending = sessionStorage.getItem('pending');
  var step = Number(sessionStorage.getItem('step') || '0');
  if (pending !== null) {
    sessionStorage.removeItem('pending');
    __t.report('after' + pending, { href: location.href, reloaded: true, call: await __t.settle(v.invoke('get_settings')) });
  }
  for (; step < TARGETS.length; ++step) {
    var ready = new Promise(function (r) {
      window.addEventListener('message', function h(e) { if (e.data === 'frame-ready') { window.removeEventListener('message', h); r(); } });
    });
    var f = document.createElement('iframe');
    f.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:2147483647';
    f.src = FRAME + '#' + encodeURIComponent(TARGETS[step]);
    document.body.appendChild(f);
    await ready;
    var clicked = new Promise(function (r) {
      window.addEventListener('message', function h(e) { if (e.data === 'clicked') { window.removeEventListener('message', h); r(); } });
    });
    clicked.then(function () { __t.report('clicked' + step); });
    sessionStorage.setItem('step', String(step + 1));
    sessionStorage.setItem('pending', String(step));
    __t.report('ready' + step);
    await new Promise(function (r) { setTimeout(r, 3000); });
    sessionStorage.removeItem('pending');
    __t.report('after' + step, { href: location.href, reloaded: false, call: await __t.settle(v.invoke('get_settings')) });
    f.remove();
  }
  __t.report('done');
})();
)JS";
  sc.on_step = [](const std::string& step, const Json&) {
    // Reacts to ready0, ready1 and ready2. By then the frame covers the whole window and is
    // listening, so the click at 500,400 lands inside it.
    if (step.rfind("ready", 0) != 0) return;
    // A real click, so that the framed page has the user's activation.
    std::string xid = std::to_string(shell_test::window_xid());
    // The argument list takes writable strings, hence the copies, which are freed once the program
    // has been started.
    gchar* argv[] = {g_strdup("xdotool"), g_strdup("mousemove"), g_strdup("--window"), g_strdup(xid.c_str()),
                     g_strdup("500"), g_strdup("400"), g_strdup("click"), g_strdup("1"), nullptr};
    // Started without waiting: the shell's main loop runs on this thread and must stay free to
    // receive the click.
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
    for (gchar* a : argv) g_free(a);
  };
  sc.run(60);
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  // An empty page is committed before anyone can tell which frame asked for it; it is
  // replaced by the interface at once. Nothing else ever reaches the top frame.
  if (sc.steps.count("left")) {
    EXPECT_EQ(sc.steps["left"]["href"], "about:blank");
  }
  // Each click reached the frame: its message arrived, or the interface was loaded again
  // (only the click navigates the top frame; an empty page can replace the interface
  // before the message that the click sent is delivered).
  for (int i = 0; i < 3; ++i) {
    const std::string after = "after" + std::to_string(i);
    // Becomes true when the script started again after a reload and found this step pending.
    const bool reloaded = sc.steps.count(after) && sc.steps[after].value("reloaded", false);
    EXPECT_TRUE(sc.steps.count("clicked" + std::to_string(i)) || reloaded) << "clicked" << i;
  }
  for (const char* step : {"after0", "after1", "after2"}) {
    const Json& a = sc.steps[step];
    // The top frame is back on the interface's own address after each attempt, whether it stayed
    // there or was loaded again.
    EXPECT_EQ(a["href"].get<std::string>().rfind("http://localhost:", 0), 0u) << step << " " << a;
    // An address alone would not show that the page works, so a command must succeed after each
    // attempt as well.
    EXPECT_EQ(a["call"]["ok"], true) << step << " " << a;
  }
  // Neither address had anything to show: nothing went to the desktop's browser either.
  EXPECT_EQ(sc.opened, std::vector<std::string>{});
}

// Two seconds of a 440 Hz tone as 16-bit mono PCM in a WAV file.
std::string tone_wav() {
  // 16000 samples a second for two seconds is 32000 samples, or 64000 bytes of sound.
  const uint32_t rate = 16000, samples = rate * 2;
  std::string out;
  // WAV stores its numbers with the lowest byte first; writing byte by byte gives that order on
  // any machine.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>(v >> 8); };
  out += "RIFF";
  // The size counts what follows this field: 36 bytes of remaining header plus the sound, 64036
  // here.
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  // In order: format block of 16 bytes, PCM, one channel, sample rate, bytes per second (32000),
  // bytes per sample, bits per sample.
  u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  out += "data";
  u32(samples * 2);
  // The cast goes through int16_t because turning a negative double straight into an unsigned type
  // is undefined. The second cast keeps the bits, so -1 is written as ff ff.
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
  return out;
}

// The pids of this process's children that run the given program.
std::vector<int> children_named(const std::string& comm) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = test::read_file(e.path() / "stat");
    // The line reads like "123 (name) S 456 ...". The name may itself hold blanks and brackets, so
    // it runs from the first opening to the last closing bracket.
    auto open = stat.find('('), close = stat.rfind(')');
    // Entries of /proc that give no such line, for instance because they are not processes, are
    // passed over.
    if (open == std::string::npos || close == std::string::npos) continue;
    // Four characters on from the closing bracket, past a blank, the one-letter state and another
    // blank, the parent's pid begins.
    int ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

// With WebKit's sandbox on, the interface still commands (the keyring included), reads a
// downloaded file through the asset scheme and plays audio from a loopback server.
TEST(ShellWindow, SandboxedWebContentPlaysAudioAndCommands) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  fs::path data = home.path() / "ai.morvel.vernair";
  // The same tone is played twice, from this file through the asset address and from the fake
  // server over HTTP, so a failure shows which way is broken.
  write_file(data / "downloads/ep1.wav", tone_wav());
  Scenario sc;
  test::FakeHttp media;
  media.route("/tone.wav", 200, tone_wav(), "audio/wav");
  sc.script = "var DL = " + dump_json(Json((data / "downloads").string())) + ";\nvar TONE = " +
              dump_json(Json(media.base() + "/tone.wav")) + ";\n" + R"JS(
(async function () {
  await __t.loaded;
  var v = window.__vernair, s = __t.settle, out = {};
  out.settings = await s(v.invoke('get_settings'));
  out.setKey = await s(v.invoke('set_api_key', { provider: 'sandbox-test', key: 'k-123' }));
  out.hasKey = await s(v.invoke('has_api_key', { provider: 'sandbox-test' }));
  out.dropKey = await s(v.invoke('set_api_key', { provider: 'sandbox-test', key: '' }));
  var url = v.convertFileSrc(DL + '/ep1.wav');
  try {
    var r = await fetch(url, { headers: { Range: 'bytes=0-3' } });
    out.head = { status: r.status, body: await r.text() };
  } catch (e) { out.head = { error: String(e) }; }
  function playOf(src) {
    var a = new Audio(src);
    return new Promise(function (done) {
      var t = setTimeout(function () { done({ error: 'no progress', time: a.currentTime, code: a.error && a.error.code }); }, 15000);
      a.addEventListener('timeupdate', function () {
        if (a.currentTime > 0.3) { clearTimeout(t); a.pause(); done({ time: a.currentTime, duration: a.duration }); }
      });
      a.addEventListener('error', function () { clearTimeout(t); done({ error: 'media error', code: a.error && a.error.code }); });
      a.play().catch(function (e) { clearTimeout(t); done({ error: String(e) }); });
    });
  }
  out.played = await playOf(TONE);
  // A downloaded file plays straight from its address.
  out.playedFile = await playOf(url);
  __t.report('checks', out);
  __t.report('done');
})();
)JS";
  // Starts at the value that fails the test, so a run that never gets to "checks" cannot pass by
  // accident.
  bool sandboxed = false;
  size_t bwrap_children = 0;
  sc.on_step = [&](const std::string& step, const Json&) {
    // Looked up while the page is still running: once the shell has quit, its child processes may
    // be gone.
    if (step != "checks") return;
    sandboxed = shell_test::web_sandboxed();
    bwrap_children = children_named("bwrap").size();
  };
  sc.run(60);
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  EXPECT_TRUE(sandboxed);
  EXPECT_GE(bwrap_children, 1u) << "the web process runs inside bubblewrap";
  const Json& o = sc.steps["checks"];
  EXPECT_EQ(o["settings"]["ok"], true) << o;
  EXPECT_EQ(o["setKey"]["ok"], true) << o;
  // Asked between storing the key and clearing it, so true means that the stored key was found
  // again.
  EXPECT_EQ(o["hasKey"], Json({{"ok", true}, {"value", true}})) << o;
  // The first four bytes of a WAV file, fetched as a range, hence 206 and not 200.
  EXPECT_EQ(o["head"], Json({{"status", 206}, {"body", "RIFF"}})) << o;
  // The script reports success after the position has passed 0.3 s, so playback must really have
  // moved on and not just been started.
  EXPECT_FALSE(o["played"].contains("error")) << o["played"];
  // 32000 samples at 16000 a second last 2 s. A missing duration is read as 0 and fails.
  EXPECT_NEAR(o["played"].value("duration", 0.0), 2.0, 0.05) << o["played"];
  EXPECT_FALSE(o["playedFile"].contains("error")) << o["playedFile"];
  EXPECT_NEAR(o["playedFile"].value("duration", 0.0), 2.0, 0.05) << o["playedFile"];
}

// Where bubblewrap cannot run, the window starts without the sandbox and says so once.
TEST(ShellWindow, WithoutAUsableSandboxTheWindowStillShows) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  // Stands in for the real program and fails the way it does where namespaces are not permitted.
  write_file(home / "bin/bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  fs::permissions(home / "bin/bwrap", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Put in front, so this bwrap is found before an installed one, while other programs are still
  // found in the rest of the path.
  ScopedEnv bin("PATH", (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  Scenario sc;
  sc.script = R"JS(
(async function () {
  await __t.loaded;
  __t.report('checks', { settings: await __t.settle(window.__vernair.invoke('get_settings')) });
  __t.report('done');
})();
)JS";
  // Starts as true, so the test passes only if the shell really reports that the sandbox is off.
  bool sandboxed = true;
  sc.on_step = [&](const std::string& step, const Json&) {
    if (step == "checks") sandboxed = shell_test::web_sandboxed();
  };
  testing::internal::CaptureStderr();
  sc.run(30);
  // Collected before the first assertion, which would otherwise leave the test with the capture
  // still on and its output hidden.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  EXPECT_FALSE(sandboxed);
  EXPECT_EQ(sc.steps["checks"]["settings"]["ok"], true);
  const std::string line = "Vernair: the web content runs without its sandbox: bubblewrap cannot make its namespaces on this system\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and the last place where the line occurs are the same, so it occurs once.
  EXPECT_EQ(err.find(line), err.rfind(line)) << "said once";
}

TEST(ShellWindow, SettingsAcceleratorReachesThePage) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  Scenario sc;
  sc.script = R"JS(
(async function () {
  await __t.loaded;
  await window.__vernair.listen('open-settings', function (e) {
    __t.report('settings', { payload: e.payload });
    __t.report('done');
  });
  __t.report('listening');
})();
)JS";
  sc.on_step = [](const std::string& step, const Json&) {
    // The key is pressed after the page has begun to listen; an earlier event would be lost and
    // the run would end by its time limit.
    if (step != "listening") return;
    std::string xid = std::to_string(shell_test::window_xid());
    // The --sync option waits until the window has the focus, so the key press does not go to
    // whatever had it before.
    gchar* argv[] = {g_strdup("xdotool"), g_strdup("windowfocus"), g_strdup("--sync"), g_strdup(xid.c_str()),
                     g_strdup("key"), g_strdup("ctrl+comma"), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
    for (gchar* a : argv) g_free(a);
  };
  sc.run(30);
  ASSERT_EQ(sc.exit_code, 0) << "steps seen: " << sc.seen();
  // The event carries no data, which reaches the page as null.
  EXPECT_EQ(sc.steps["settings"], Json({{"payload", nullptr}}));
}

TEST(ShellWindow, WithNoFreePortThePageGetsNoCommands) {
  REQUIRE_DISPLAY();
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  // A range of two held ports stands for the twenty taken by other programs.
  uint16_t base = 0;
  int h1 = -1, h2 = -1;
  // Looks for two free neighbours. If the second is taken, the first is released and the search
  // moves two ports on; it stops as soon as both are held, and base is then the lower one.
  for (uint16_t p = 41000; p < 42000 && h2 < 0; p += 2) {
    h1 = hold_v4(p);
    h2 = h1 >= 0 ? hold_v4(p + 1) : -1;
    if (h2 < 0 && h1 >= 0) close(h1);
    base = p;
  }
  // h2 is set just when its neighbour is held too, so this one check covers both.
  ASSERT_GE(h2, 0);
  Scenario sc;
  sc.script = R"JS(
(async function () {
  await __t.loaded;
  __t.report('page', { href: location.href, text: document.body.innerText,
                       call: await __t.settle(window.__vernair.invoke('get_settings')) });
  __t.report('done');
})();
)JS";
  testing::internal::CaptureStderr();
  // The hooks are filled in directly because Scenario::run does not set a port range; sc merely
  // holds the script and the steps here.
  shell_test::Hooks hooks;
  hooks.first_port = base;
  hooks.port_count = 2;
  hooks.extra_script = std::string(kPagePrelude) + sc.script;
  hooks.on_message = [&](const Json& m) {
    // Stored so that the failure message below can name the steps, as in the other tests.
    sc.steps[m.value("step", "")] = m["data"];
    if (m["step"] == "done") shell_test::quit(0);
  };
  g_timeout_add_seconds(30, [](gpointer) -> gboolean {
    shell_test::quit(2);
    return G_SOURCE_REMOVE;
  }, nullptr);
  int code = shell_test::run(hooks);
  std::string err = testing::internal::GetCapturedStderr();
  // The ports are released after the shell has stopped, so neither could become free while it was
  // trying them.
  close(h1);
  close(h2);
  ASSERT_EQ(code, 0) << "steps seen: " << sc.seen();
  // The message names the first port of the range that was tried, not the usual one.
  EXPECT_NE(err.find(fmt("Vernair: no free port for the interface near {}", base)), std::string::npos) << err;
  EXPECT_FALSE(shell_test::port_bound());
  const Json& p = sc.steps["page"];
  EXPECT_EQ(p["href"], "about:blank");
  // The page's own text names the usual first port, 14327, although this run tried a different
  // range.
  EXPECT_NE(p["text"].get<std::string>().find("14327"), std::string::npos);
  // The bridge object exists on this page as well, but a call through it is refused, since the
  // page was not loaded from the interface's address.
  EXPECT_EQ(p["call"]["ok"], false);
  EXPECT_NE(p["call"]["value"].get<std::string>().find("not allowed"), std::string::npos);
}

// ---- the built application, started as a user would ----

struct Child {
  // -1 marks a program that was not started and a pipe that was not opened; the destructor leaves
  // those alone.
  pid_t pid = -1;
  int err_fd = -1;
  std::string err;

  // Reads standard error until `needle` appears or the time runs out.
  bool wait_for(const std::string& needle, std::chrono::seconds limit) {
    // The steady clock is used so that a change of the system time cannot shorten or lengthen the
    // wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (err.find(needle) == std::string::npos) {
      // Worked out again on each round, so output that arrives in small pieces does not extend the
      // limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_fd, POLLIN, 0};
      // A timeout and an interrupted wait both go back to the top, where the time left decides
      // whether to continue.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(err_fd, buf, sizeof buf);
      // End of output or an error: nothing more will come, so there is no point in waiting for the
      // limit.
      if (n <= 0) return false;
      // The text is kept between calls, so a later search also covers what was read earlier.
      err.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the program when the test leaves early too. Waiting for it afterwards collects its exit
  // status, so that no finished process is left behind.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
    if (err_fd >= 0) close(err_fd);
  }
};

// Starts the built program with its standard error on a pipe and its data in the given folder. If
// the pipe cannot be made, the result has pid -1, which the caller must check.
std::unique_ptr<Child> start_app(const fs::path& xdg) {
  auto c = std::make_unique<Child>();
  int fds[2];
  if (pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The writing end becomes the child's standard error; the child has no use for the reading end
  // and closes it.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // envp holds pointers into these strings, so the list must be complete before the first pointer
  // is taken: growing it later could move them.
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_s.push_back(*e);
  // The inherited value is left out above, so the child finds one entry for this name and not two.
  env_s.push_back("XDG_DATA_HOME=" + xdg.string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  // The child finds the end of the environment by this null pointer.
  envp.push_back(nullptr);
  std::string bin = VERNAIR_BIN;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn(&c->pid, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its own writing end, or reading would not see the end of output after
  // the child has gone.
  close(fds[1]);
  c->err_fd = fds[0];
  return c;
}

TEST(Application, StartsBesideOtherProgramsOnTheNextPort) {
  REQUIRE_DISPLAY();
  // Holding the first two ports makes the program move on twice, so a program that tried just one
  // further port would fail.
  int h1 = hold_v4(kUiFirstPort), h2 = hold_v4(kUiFirstPort + 1);
  // One of the ports may belong to another program, such as a running copy of this one. The test
  // then releases what it holds and is skipped.
  if (h1 < 0 || h2 < 0) {
    if (h1 >= 0) close(h1);
    if (h2 >= 0) close(h2);
    GTEST_SKIP() << "ports 14327/14328 are in use on this machine";
  }
  TempDir home;
  auto app = start_app(home.path());
  ASSERT_GT(app->pid, 0);
  std::string prefix = "Vernair: port 14327 is taken by another program; using ";
  // Waits for the whole line, so that the port number at its end is not read half finished.
  ASSERT_TRUE(app->wait_for("\n", std::chrono::seconds(20))) << app->err;
  close(h1);
  close(h2);
  auto at = app->err.find(prefix);
  ASSERT_NE(at, std::string::npos) << app->err;
  // stoi stops at the first character that is not a digit, so the line break after the number does
  // no harm.
  int port = std::stoi(app->err.substr(at + prefix.size()));
  EXPECT_GE(port, kUiFirstPort + 2);
  // The range holds kUiPortCount ports counted from the first, hence the - 1 for the last one.
  EXPECT_LE(port, kUiFirstPort + kUiPortCount - 1);
  // Shows that the folder passed in the environment was the one used.
  EXPECT_TRUE(fs::exists(home.path() / "ai.morvel.vernair/vernair.db"));

  httplib::Client c("127.0.0.1", port);
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(head->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(head->get_header_value("Content-Security-Policy"), kPageCsp);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  // The page served over HTTP must be byte for byte the one built into the program.
  EXPECT_EQ(page->body, lookup_embedded(embedded_ui_files(), "/")->bytes);

  // One window, titled "Vernair".
  auto found = test::run_program("timeout", {"20", "xdotool", "search", "--sync", "--name", "^Vernair$"});
  // The search waits for the window to appear; if none does within 20 seconds, timeout ends it
  // with a non-zero code.
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_FALSE(trim(found.out).empty());
}

TEST(Application, SetupFailureEndsTheProcessWithoutAWindow) {
  REQUIRE_DISPLAY();
  TempDir home;
  // A plain file already has the name of the data folder, so the folder cannot be made and setup
  // must fail.
  write_file(home / "ai.morvel.vernair", "a file where the data folder belongs");
  auto r = test::run_program("timeout", {"30", VERNAIR_BIN}, {{"XDG_DATA_HOME", home.path().string()}});
  EXPECT_NE(r.exit_code, 0);
  // A program that hangs is stopped after 30 seconds and also gives a non-zero code, so the
  // message is what proves that setup failed as intended.
  EXPECT_NE(r.err.find("Failed to setup app: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vernair
