// One running agent and its line-based JSON-RPC connection over stdio.
#include "ai/agents.h"

#include <cstring>

namespace vernair {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The connection ----------------------------------------------------------------------

std::unique_ptr<AgentConn> AgentConn::spawn(const fs::path& program, const std::vector<std::string>& args) {
  proc::SpawnOptions opts = agent_command_env(program);
  opts.args = args;
  opts.cwd = agent_work_dir();
  std::unique_ptr<AgentConn> c(new AgentConn());
  try {
    c->child_ = proc::Child::spawn(opts);
  } catch (const std::system_error&) {
    fail(fmt("无法启动 {}", program.string()));
  }
  c->pid_ = c->child_.pid();
  c->out_thread_ = std::thread(stdout_loop, c->shared_, c->child_.stdout_fd(), c->interrupt_.get());
  c->err_thread_ = std::thread(stderr_loop, c->shared_, c->child_.stderr_fd(), c->interrupt_.get());
  return c;
}

AgentConn::~AgentConn() {
  {
    std::lock_guard g(child_m_);
    child_.kill();
  }
  interrupt_->fire();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // child_ reaps the killed process as it goes.
}

void AgentConn::route(Shared& sh, Json value) {
  auto to_incoming = [&](Json v) {
    std::lock_guard g(sh.in_m);
    sh.incoming.push_back(std::move(v));
    sh.in_cv.notify_all();
  };
  if (!value.is_object() || value.contains("method") || !(value.contains("result") || value.contains("error"))) {
    to_incoming(std::move(value));
    return;
  }
  auto id = value.find("id");
  if (id == value.end() || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<long long>() >= 0))) {
    to_incoming(std::move(value));
    return;
  }
  uint64_t n = id->get<uint64_t>();
  std::optional<std::promise<Json>> slot;
  {
    std::lock_guard g(sh.pending_m);
    auto it = sh.pending.find(n);
    if (it != sh.pending.end()) {
      slot.emplace(std::move(it->second));
      sh.pending.erase(it);
    }
  }
  if (slot) slot->set_value(std::move(value));
  else to_incoming(std::move(value));
}

// A message line longer than this is no message: it would only fill the memory.
constexpr size_t kMaxMessageLine = size_t{16} << 20;
constexpr size_t kMaxStderrLine = 64 * 1024;

void AgentConn::stdout_loop(std::shared_ptr<Shared> sh, int fd, const proc::Interrupt* stop) {
  proc::LineReader reader(fd, stop, 8192, kMaxMessageLine);
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (status == proc::LineReader::Status::TooLong) {
      std::lock_guard g(sh->stderr_m);
      sh->failure = fmt("本机 AI 发来的一行超过 {} MB，已停止读取", kMaxMessageLine >> 20);
    }
    if (status != proc::LineReader::Status::Line) break;
    // A line that is not UTF-8 ends the stream, as a read error would.
    if (lossy_utf8(line) != line) break;
    std::string t = trim(line);
    if (t.empty()) continue;
    Json v;
    try {
      v = parse_outside_json(t);
    } catch (const std::exception&) {
      continue;
    }
    route(*sh, std::move(v));
  }
  std::map<uint64_t, std::promise<Json>> dropped;
  {
    std::lock_guard g(sh->pending_m);
    sh->dead = true;
    dropped.swap(sh->pending);
  }
  dropped.clear();  // every waiting request sees a broken promise
  std::lock_guard g(sh->in_m);
  sh->closed = true;
  sh->in_cv.notify_all();
}

void AgentConn::stderr_loop(std::shared_ptr<Shared> sh, int fd, const proc::Interrupt* stop) {
  proc::LineReader reader(fd, stop, 8192, kMaxStderrLine);
  std::string line;
  // Read to the end whatever the bytes are, so the agent never blocks on a full pipe; of an
  // endless line the start is kept.
  for (;;) {
    auto status = reader.next(line);
    if (status != proc::LineReader::Status::Line && status != proc::LineReader::Status::TooLong) break;
    sh->tail.append(lossy_utf8(line));
  }
  std::lock_guard g(sh->stderr_m);
  sh->stderr_done = true;
  sh->stderr_cv.notify_all();
}

std::string AgentConn::last_stderr_line() const { return shared_->tail.last_line(); }

std::string AgentConn::exit_message() const {
  {
    // The agent has gone; give its last words a moment to arrive through the other pipe.
    std::unique_lock g(shared_->stderr_m);
    if (!shared_->failure.empty()) return shared_->failure;
    shared_->stderr_cv.wait_for(g, 500ms, [&] { return shared_->stderr_done; });
  }
  return fmt("本机 AI 意外退出：{}", last_stderr_line());
}

void AgentConn::fail_write(const std::system_error& e) const {
  if (e.code().value() == EPIPE) fail(exit_message());
  fail(std::strerror(e.code().value()));
}

void AgentConn::write_json_line(const Json& value) {
  // Compact, keys in byte order (the unordered json keeps its objects sorted).
  std::string line = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::lock_guard g(write_m_);
  try {
    child_.write_stdin(line);
  } catch (const std::system_error& e) {
    fail_write(e);
  }
}

std::future<Json> AgentConn::start_request(const std::string& method, const Json& params) {
  uint64_t id = next_id_.fetch_add(1);
  std::future<Json> fut;
  bool gone = false;
  {
    std::lock_guard g(shared_->pending_m);
    // After the output has ended no reply can come; say so now rather than at the limit.
    gone = shared_->dead;
    if (!gone) {
      std::promise<Json> p;
      fut = p.get_future();
      shared_->pending[id] = std::move(p);
    }
  }
  if (gone) fail(exit_message());
  try {
    write_json_line(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  } catch (...) {
    std::lock_guard g(shared_->pending_m);
    shared_->pending.erase(id);
    throw;
  }
  return fut;
}

Json AgentConn::rpc_call(const std::string& method, const Json& params, std::chrono::seconds limit) {
  auto fut = start_request(method, params);
  // On time-out the slot stays in the table, so a late reply is dropped there.
  if (fut.wait_for(limit) != std::future_status::ready) fail(fmt("{} 超时", method));
  Json reply;
  try {
    reply = fut.get();
  } catch (const std::future_error&) {
    fail(exit_message());
  }
  if (reply.is_object() && reply.contains("error")) {
    const Json& err = reply["error"];
    if (auto m = json_text_at(err, {"message"})) fail(*m);
    fail(dump_json(err));
  }
  if (reply.is_object() && reply.contains("result")) return reply["result"];
  return nullptr;
}

void AgentConn::send_notification(const std::string& method, const Json& params) {
  write_json_line(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void AgentConn::send_error_reply(const Json& id, const std::string& message, int code) {
  write_json_line(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

void AgentConn::send_result_reply(const Json& id, const Json& result) {
  write_json_line(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

Incoming AgentConn::next_incoming(std::chrono::milliseconds wait) {
  std::lock_guard reader(reader_m_);
  std::unique_lock g(shared_->in_m);
  if (wait.count() > 0)
    shared_->in_cv.wait_for(g, wait, [&] { return !shared_->incoming.empty() || shared_->closed; });
  Incoming in;
  if (!shared_->incoming.empty()) {
    in.kind = Incoming::Message;
    in.value = std::move(shared_->incoming.front());
    shared_->incoming.pop_front();
  } else if (shared_->closed) {
    in.kind = Incoming::Closed;
  }
  return in;
}

void AgentConn::kill_and_wait() {
  {
    std::lock_guard g(child_m_);
    if (stopped_) return;
    stopped_ = true;
    child_.kill();
  }
  // A writer blocked on a full pipe is released by the kill before the input is closed.
  {
    std::lock_guard w(write_m_);
    child_.close_stdin();
  }
  if (!child_.wait_for(3s)) child_.wait();
}

Json rpc_call(AgentConn& c, const std::string& method, const Json& params, std::chrono::seconds limit) {
  return c.rpc_call(method, params, limit);
}
void send_notification(AgentConn& c, const std::string& method, const Json& params) {
  c.send_notification(method, params);
}
void write_json_line(AgentConn& c, const Json& value) { c.write_json_line(value); }
std::string last_stderr_line(const AgentConn& c) { return c.last_stderr_line(); }
void agent_kill_and_wait(AgentConn& c) { c.kill_and_wait(); }
Incoming agent_idle_watch(AgentConn& c, std::chrono::milliseconds wait) { return c.next_incoming(wait); }

}  // namespace vernair
