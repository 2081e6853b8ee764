#!/usr/bin/python3
# One stand-in for all seven agent tools. Installed under each program name; the name
# picks the protocol, FAKE_AGENT_MODE the behaviour, and every start and input line is
# appended to FAKE_AGENT_LOG as one JSON record. The settings (FAKE_AGENT_*) are read from
# fake_agent.json beside the program, since agents get only a short list of variables;
# a variable of the same name is the fallback.
import json
import os
import sys
import time

name = os.path.basename(sys.argv[0])
try:
    with open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "fake_agent.json"), encoding="utf-8") as f:
        settings = json.load(f)
except OSError:
    settings = {}


def setting(key, default=None):
    if key in settings:
        return settings[key]
    return os.environ.get(key, default)


mode = setting("FAKE_AGENT_MODE", "ok")
log_path = setting("FAKE_AGENT_LOG")
# Claude Code's answer in the "ok" mode, when set (else "你好，世界" in two pieces).
answer = setting("FAKE_AGENT_ANSWER")

leaked = None
if setting("FAKE_AGENT_CHECK_FD"):
    try:
        os.fstat(int(setting("FAKE_AGENT_CHECK_FD")))
        leaked = True
    except OSError:
        leaked = False


def log(record):
    if log_path:
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


log({"start": {"name": name, "args": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
               "leaked_fd": leaked,
               "env": dict(os.environ)}})


# Short runs of the discovery: the version line and Claude Code's login status. "hang"
# keeps the run going past any limit.
if sys.argv[1:] == ["--version"] or sys.argv[1:] == ["auth", "status", "--json"]:
    if sys.argv[1] == "--version":
        text = setting("FAKE_AGENT_VERSION", name + " 1.2.3 (fake)\nsecond line\n")
    else:
        text = setting("FAKE_AGENT_AUTH", '{"loggedIn": true}')
    if text == "hang":
        time.sleep(60)
    out = sys.stderr if setting("FAKE_AGENT_VERSION_TO") == "stderr" else sys.stdout
    out.write(text)
    out.flush()
    sys.exit(0)

# Scripted replies by method: FAKE_AGENT_RESULT and FAKE_AGENT_ERROR map a method to its
# result / error message; FAKE_AGENT_HANG lists methods never answered.
scripted_results = json.loads(setting("FAKE_AGENT_RESULT") or "{}")
scripted_errors = json.loads(setting("FAKE_AGENT_ERROR") or "{}")
hung = set(filter(None, setting("FAKE_AGENT_HANG", "").split(",")))


def send(value):
    sys.stdout.write((value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)) + "\n")
    sys.stdout.flush()


def err(text):
    sys.stderr.write(text)
    sys.stderr.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        log({"eof": True})
        sys.exit(0)
    log({"in": line.rstrip("\n")})
    return json.loads(line)


def scripted(method, rid):
    if method in hung:
        return True
    if method in scripted_errors:
        send({"id": rid, "jsonrpc": "2.0", "error": {"code": -32000, "message": scripted_errors[method]}})
        return True
    if method in scripted_results:
        send({"id": rid, "jsonrpc": "2.0", "result": scripted_results[method]})
        return True
    return False


def delta(text):
    return {"type": "stream_event",
            "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": text}}}


def claude():
    if mode == "exit_now":
        err("fatal: went away\n")
        os._exit(3)
    while True:
        msg = read()
        content = msg["message"]["content"]
        if mode == "hang":
            continue
        send("not json at all")
        send({"type": "system", "subtype": "init"})
        if mode == "ok" and answer is not None:
            send(delta(answer))
            send({"type": "result", "is_error": False, "result": answer})
        elif mode == "ok":
            send(delta("你好"))
            send({"type": "stream_event", "event": {"type": "content_block_delta",
                                                    "delta": {"type": "thinking_delta", "thinking": "嗯"}}})
            send(delta("，世界"))
            send({"type": "result", "is_error": False, "result": "你好，世界"})
        elif mode == "result_only":
            send({"type": "result", "is_error": False, "result": "只有结果"})
        elif mode == "error_no_text":
            send({"type": "result", "is_error": True})
        elif mode == "error_text":
            send({"type": "result", "is_error": True, "result": "Invalid API key · Please run /login"})
        elif mode == "blank":
            send(delta("  \n"))
            send({"type": "result", "is_error": False, "result": "  \n"})
        elif mode == "count":
            send({"type": "result", "is_error": False, "result": "收到 %d 个字符" % len(content)})
        elif mode == "answer_then_exit":
            send({"type": "result", "is_error": False, "result": "最后一次"})
            os._exit(0)
        elif mode == "die":
            err("first\nsecond: crashed\r\n\n   \n")
            os._exit(1)


def codex_turn(thread):
    if mode == "ok":
        send({"id": "ask-1", "method": "item/commandExecution/requestApproval",
              "params": {"threadId": thread, "command": "rm -rf ~"}})
        read()  # our refusal
        send({"id": "ask-2", "method": "item/fileChange/requestApproval", "params": {"threadId": thread}})
        read()
        send({"id": 9, "method": "execCommandApproval", "params": {"conversationId": thread}})
        read()
        send({"id": "ask-3", "method": "item/tool/requestUserInput", "params": {"threadId": thread}})
        read()
        send({"method": "item/agentMessage/delta", "params": {"threadId": "other", "delta": "X"}})
        send({"method": "item/agentMessage/delta", "params": {"delta": "甲"}})
        send({"method": "item/agentMessage/delta", "params": {"threadId": thread, "delta": "乙"}})
        send({"method": "item/completed", "params": {"threadId": thread,
                                                     "item": {"type": "agentMessage", "text": "甲乙"}}})
        send({"method": "turn/completed", "params": {"threadId": thread, "turn": {"status": "completed"}}})
    elif mode in ("completed_only", "alt_thread"):
        send({"method": "item/completed", "params": {"threadId": "other",
                                                     "item": {"type": "agentMessage", "text": "别的"}}})
        send({"method": "item/completed", "params": {"threadId": thread,
                                                     "item": {"type": "agentMessage", "text": "完整回答"}}})
        send({"method": "turn/completed", "params": {"threadId": thread, "turn": {}}})
    elif mode == "fail_turn":
        send({"method": "turn/completed", "params": {"turn": {"status": "failed",
                                                              "error": {"message": "You've hit your usage limit."}}}})
    elif mode == "fail_turn_no_text":
        send({"method": "turn/completed", "params": {"turn": {"status": "failed"}}})
    elif mode == "error_notif":
        send({"method": "error", "params": {"error": {"message": "stream disconnected"}}})
    elif mode in ("retry", "retry_then_fail"):
        for n in (2, 3):
            send({"method": "error", "params": {"threadId": thread, "turnId": "u1", "willRetry": True,
                                                "error": {"message": "Reconnecting... %d/5" % n}}})
        if mode == "retry":
            send({"method": "item/agentMessage/delta", "params": {"threadId": thread, "delta": "重连后"}})
            send({"method": "turn/completed", "params": {"threadId": thread, "turn": {"status": "completed"}}})
        else:
            send({"method": "error", "params": {"threadId": thread, "turnId": "u1", "willRetry": False,
                                                "error": {"message": "stream disconnected before completion"}}})
    elif mode == "error_notif_no_text":
        send({"method": "error", "params": {}})


def codex():
    while True:
        msg = read()
        method, rid = msg.get("method"), msg.get("id")
        if scripted(method, rid):
            continue
        if method == "initialize":
            if mode == "die_on_init":
                err("codex: fatal error\n   \n")
                os._exit(2)
            send({"id": rid, "result": {"userAgent": "fake"}})
        elif method == "thread/start":
            if mode == "no_thread":
                send({"id": rid, "result": {"thread": {"id": 7}}})
            elif mode == "alt_thread":
                send({"id": rid, "result": {"threadId": "t-alt"}})
            else:
                send({"id": rid, "result": {"thread": {"id": "t1"}}})
        elif method == "turn/start":
            send({"id": rid, "result": {}})
            thread = msg["params"]["threadId"]
            codex_turn(thread)
        elif method == "turn/interrupt":
            send({"id": rid, "result": {}})


def update(session, kind, content):
    return {"jsonrpc": "2.0", "method": "session/update",
            "params": {"sessionId": session, "update": {"sessionUpdate": kind, "content": content}}}


def acp_prompt(rid, session):
    if mode in ("ok", "reject_config", "reject_both", "modes", "config_modes", "reject_set_mode"):
        send({"id": 100, "jsonrpc": "2.0", "method": "session/request_permission",
              "params": {"sessionId": session, "options": []}})
        read()
        send({"id": 101, "jsonrpc": "2.0", "method": "fs/write_text_file", "params": {"path": "/etc/x"}})
        read()
        send(update("other", "agent_message_chunk", {"type": "text", "text": "X"}))
        send(update(session, "agent_thought_chunk", {"type": "text", "text": "想"}))
        send(update(session, "agent_message_chunk", {"type": "image", "text": "图"}))
        send(update(session, "agent_message_chunk", {"type": "text", "text": "你好"}))
        send(update(session, "agent_message_chunk", {"type": "text", "text": "，世界"}))
        send({"id": rid, "jsonrpc": "2.0", "result": {"stopReason": "end_turn"}})
    elif mode == "prompt_error":
        send({"id": rid, "jsonrpc": "2.0", "error": {"code": -32000, "message": "Authentication required"}})
    elif mode == "prompt_error_no_text":
        send({"id": rid, "jsonrpc": "2.0", "error": {"code": -32000}})
    elif mode == "die_in_turn":
        send(update(session, "agent_message_chunk", {"type": "text", "text": "半"}))
        err("model crashed\n")
        os._exit(1)


def probe(method, rid):
    if method == "probe":
        send({"id": rid, "method": "agent/ask", "params": {}})
        send({"id": str(rid), "result": 1})
        send({"id": rid})
        send("[1,2]")
        send("{broken")
        send("")
        send({"id": rid, "result": None})
    elif method == "probe_error":
        send({"id": rid, "error": {"code": -1, "message": "nope"}})
    elif method == "probe_error_object":
        send({"id": rid, "error": {"code": 7}})
    elif method == "probe_late":
        time.sleep(1.5)
        send({"id": rid, "result": "late"})
    elif method == "probe_exit":
        err("bye now\n")
        os._exit(0)


def acp():
    session = "s1"
    while True:
        msg = read()
        method, rid = msg.get("method"), msg.get("id")
        if scripted(method, rid):
            continue
        if method == "initialize":
            if mode == "die_on_init":
                err("boom: cannot start\n\n")
                os._exit(1)
            send({"id": rid, "jsonrpc": "2.0", "result": {"protocolVersion": 1}})
        elif method == "session/new":
            result = {"sessionId": 5} if mode == "no_session" else {"sessionId": session}
            if mode == "modes":  # as Gemini CLI and Qwen Code answer
                result["modes"] = {"currentModeId": "default", "availableModes": [
                    {"id": "default", "name": "Default"}, {"id": "yolo", "name": "YOLO"},
                    {"id": "plan", "name": "Plan"}]}
            if mode in ("config_modes", "reject_set_mode"):  # as OpenCode answers
                result["configOptions"] = [{"id": "mode", "category": "mode", "currentValue": "build",
                                            "options": [{"value": "build"}, {"value": "plan"}]}]
            send({"id": rid, "jsonrpc": "2.0", "result": result})
        elif method == "session/set_mode":
            if mode == "reject_set_mode":
                send({"id": rid, "error": {"code": -32601, "message": "no such method"}})
            else:
                send({"id": rid, "result": {}})
        elif method == "session/set_config_option":
            if mode in ("reject_config", "reject_both"):
                send({"id": rid, "error": {"code": -32601, "message": "no such method"}})
            else:
                send({"id": rid, "result": {}})
        elif method == "session/set_model":
            if mode == "reject_both":
                send({"id": rid, "error": {"code": -32601, "message": "no"}})
            else:
                send({"id": rid, "result": {}})
        elif method == "session/prompt":
            acp_prompt(rid, session)
        elif method:
            probe(method, rid)


if name == "claude":
    claude()
elif name == "codex":
    codex()
else:
    acp()
