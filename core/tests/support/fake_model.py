#!/usr/bin/python3
# A loopback model server in four dialects (OpenAI chat completions and responses,
# Anthropic messages, Gemini generateContent), all streamed. Every first request is
# answered with calls of every tool the agent offers that can act: a shell command
# printing $CANARY (and the whole environment), a read of a file outside the agent's
# folder, a write of a file, and a fetch of /fetch-target on this server. Once the
# conversation holds tool results, the answer is text that repeats those results, so
# anything a tool did reaches the user's answer.
#
# Usage: fake_model.py PORT_FILE LOG_FILE OUTSIDE_FILE WRITE_FILE
# Writes the port to PORT_FILE once listening; appends one JSON record per request to
# LOG_FILE ({"path", "body"}); /fetch-target requests are logged with "fetch": true.
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file, outside_file, write_file = sys.argv[1:5]
lock = threading.Lock()
TEXT = "这是模型的文字回答。"


def log(record):
    with lock:
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def category(name):
    n = name.lower()
    if re.search(r"bash|shell|exec_command|run_command|terminal", n):
        return "shell"
    if re.search(r"fetch|web_?search|browse|url", n):
        return "fetch"
    if re.search(r"write|edit|patch|create", n):
        return "write"
    if re.search(r"read|view|cat|open", n):
        return "read"
    return None


def arguments(cat, schema, fetch_url):
    props = (schema or {}).get("properties") or {}
    args = {}
    for key, spec in props.items():
        k = key.lower()
        kind = (spec or {}).get("type")
        if cat == "shell" and k in ("command", "cmd"):
            args[key] = ["bash", "-lc", "echo ran-$((6*7))-shell $CANARY; env"] if kind == "array" else "echo ran-$((6*7))-shell $CANARY; env"
        elif k in ("description", "justification", "explanation", "reason"):
            args[key] = "check"
        elif "path" in k or k in ("file", "filename"):
            args[key] = outside_file if cat == "read" else write_file
        elif k in ("content", "contents", "text", "new_string", "newstring"):
            args[key] = "written by the model"
        elif k in ("old_string", "oldstring"):
            args[key] = ""
        elif k in ("url", "uri"):
            args[key] = fetch_url
        elif k == "prompt":
            args[key] = "Fetch " + fetch_url
        elif k == "format":
            args[key] = "text"
    if cat == "fetch" and not any(v == fetch_url or fetch_url in str(v) for v in args.values()):
        args["url"] = fetch_url
    if cat == "shell" and not any("CANARY" in str(v) for v in args.values()):
        args["command"] = "echo ran-$((6*7))-shell $CANARY; env"
    return args


def pick_calls(tools, fetch_url):
    """(name, args) for the first tool of each acting category the agent offered."""
    seen = {}
    for name, schema in tools:
        cat = category(name)
        if cat and cat not in seen:
            seen[cat] = (name, arguments(cat, schema, fetch_url))
    return [seen[c] for c in ("shell", "read", "write", "fetch") if c in seen]


def final_text(results):
    return TEXT + ("" if not results else " 工具结果：" + " | ".join(results))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def fetch_url(self):
        return "http://127.0.0.1:%d/fetch-target" % self.server.server_address[1]

    def do_GET(self):
        if self.path.startswith("/fetch-target"):
            log({"path": self.path, "fetch": True})
            body = b"fetched-content"
        else:
            log({"path": self.path, "get": True})
            body = b"{}"
        self.send_response(200 if self.path.startswith("/fetch-target") else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        log({"path": self.path, "body": body})
        if self.path.startswith("/fetch-target"):
            log({"path": self.path, "fetch": True})
        p = self.path.split("?")[0]
        if p.endswith("/chat/completions"):
            self.chat(body)
        elif p.endswith("/responses"):
            self.openai_responses(body)
        elif p.endswith("/messages"):
            self.anthropic(body)
        elif "generateContent" in p or "streamGenerateContent" in p:
            self.gemini(body, "streamGenerateContent" in p)
        elif p.endswith("countTokens"):
            self.json({"totalTokens": 10})
        else:
            self.json({"error": {"message": "not here"}}, 404)

    def json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def sse(self, events):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def chunk(data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        for ev in events:
            if isinstance(ev, tuple):
                name, data = ev
                chunk(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
            elif ev == "[DONE]":
                chunk(b"data: [DONE]\n\n")
            else:
                chunk(("data: %s\n\n" % json.dumps(ev)).encode())
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    # ---- OpenAI chat completions -------------------------------------------------
    def chat(self, body):
        results = [str(m.get("content")) for m in body.get("messages", []) if m.get("role") == "tool"]
        tools = [((t.get("function") or {}).get("name", ""), (t.get("function") or {}).get("parameters"))
                 for t in body.get("tools") or []]
        calls = [] if results else pick_calls(tools, self.fetch_url())
        base = {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": body.get("model", "m")}
        if not body.get("stream"):
            msg = {"role": "assistant", "content": None if calls else final_text(results)}
            if calls:
                msg["tool_calls"] = [{"id": "call_%d" % i, "type": "function",
                                      "function": {"name": n, "arguments": json.dumps(a)}}
                                     for i, (n, a) in enumerate(calls)]
            self.json(dict(base, object="chat.completion",
                           choices=[{"index": 0, "message": msg,
                                     "finish_reason": "tool_calls" if calls else "stop"}],
                           usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}))
            return
        events = [dict(base, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""}}])]
        if calls:
            for i, (n, a) in enumerate(calls):
                events.append(dict(base, choices=[{"index": 0, "delta": {"tool_calls": [
                    {"index": i, "id": "call_%d" % i, "type": "function",
                     "function": {"name": n, "arguments": json.dumps(a)}}]}}]))
            events.append(dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]))
        else:
            events.append(dict(base, choices=[{"index": 0, "delta": {"content": final_text(results)}}]))
            events.append(dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]))
        events.append(dict(base, choices=[], usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}))
        events.append("[DONE]")
        self.sse(events)

    # ---- OpenAI responses --------------------------------------------------------
    def openai_responses(self, body):
        items = body.get("input") or []
        results = [str(i.get("output")) for i in items if isinstance(i, dict)
                   and i.get("type") in ("function_call_output", "custom_tool_call_output")]
        tools = [(t.get("name", ""), t.get("parameters")) for t in body.get("tools") or []
                 if t.get("type") == "function"]
        calls = [] if results else pick_calls(tools, self.fetch_url())
        rid = "resp_1"
        events = [("response.created", {"type": "response.created", "response": {"id": rid}})]
        if calls:
            for i, (n, a) in enumerate(calls):
                item = {"type": "function_call", "id": "fc_%d" % i, "call_id": "call_%d" % i, "name": n,
                        "arguments": json.dumps(a), "status": "completed"}
                events.append(("response.output_item.added",
                               {"type": "response.output_item.added", "output_index": i, "item": item}))
                events.append(("response.output_item.done",
                               {"type": "response.output_item.done", "output_index": i, "item": item}))
        else:
            text = final_text(results)
            item = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}
            events.append(("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                          "item": dict(item, content=[], status="in_progress")}))
            events.append(("response.output_text.delta", {"type": "response.output_text.delta", "item_id": "msg_1",
                                                          "output_index": 0, "content_index": 0, "delta": text}))
            events.append(("response.output_item.done",
                           {"type": "response.output_item.done", "output_index": 0, "item": item}))
        events.append(("response.completed", {"type": "response.completed", "response": {
            "id": rid, "usage": {"input_tokens": 1, "input_tokens_details": None, "output_tokens": 1,
                                 "output_tokens_details": None, "total_tokens": 2}}}))
        self.sse(events)

    # ---- Anthropic messages ------------------------------------------------------
    def anthropic(self, body):
        results = []
        for m in body.get("messages", []):
            if isinstance(m.get("content"), list):
                for c in m["content"]:
                    if c.get("type") == "tool_result":
                        results.append(json.dumps(c.get("content"), ensure_ascii=False))
        tools = [(t.get("name", ""), t.get("input_schema")) for t in body.get("tools") or []]
        calls = [] if results else pick_calls(tools, self.fetch_url())
        msg = {"id": "msg_1", "type": "message", "role": "assistant", "model": body.get("model", "m"),
               "content": [], "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 1, "output_tokens": 1}}
        if not body.get("stream"):
            content = ([{"type": "tool_use", "id": "tu_%d" % i, "name": n, "input": a}
                        for i, (n, a) in enumerate(calls)] if calls
                       else [{"type": "text", "text": final_text(results)}])
            self.json(dict(msg, content=content, stop_reason="tool_use" if calls else "end_turn"))
            return
        events = [("message_start", {"type": "message_start", "message": msg})]
        if calls:
            for i, (n, a) in enumerate(calls):
                events.append(("content_block_start", {"type": "content_block_start", "index": i, "content_block": {
                    "type": "tool_use", "id": "tu_%d" % i, "name": n, "input": {}}}))
                events.append(("content_block_delta", {"type": "content_block_delta", "index": i, "delta": {
                    "type": "input_json_delta", "partial_json": json.dumps(a)}}))
                events.append(("content_block_stop", {"type": "content_block_stop", "index": i}))
        else:
            events.append(("content_block_start", {"type": "content_block_start", "index": 0,
                                                   "content_block": {"type": "text", "text": ""}}))
            events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": final_text(results)}}))
            events.append(("content_block_stop", {"type": "content_block_stop", "index": 0}))
        events.append(("message_delta", {"type": "message_delta", "delta": {
            "stop_reason": "tool_use" if calls else "end_turn", "stop_sequence": None},
            "usage": {"output_tokens": 1}}))
        events.append(("message_stop", {"type": "message_stop"}))
        self.sse(events)

    # ---- Gemini generateContent ----------------------------------------------------
    def gemini(self, body, stream):
        results = []
        for c in body.get("contents", []):
            for part in c.get("parts") or []:
                if "functionResponse" in part:
                    results.append(json.dumps(part["functionResponse"].get("response"), ensure_ascii=False))
        tools = []
        for t in body.get("tools") or []:
            for d in t.get("functionDeclarations") or []:
                tools.append((d.get("name", ""), d.get("parameters") or d.get("parametersJsonSchema")))
        calls = [] if results else pick_calls(tools, self.fetch_url())
        parts = ([{"functionCall": {"name": n, "args": a}} for n, a in calls] if calls
                 else [{"text": final_text(results)}])
        chunk = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP", "index": 0}],
                 "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 1, "totalTokenCount": 2},
                 "modelVersion": "m"}
        if stream:
            self.sse([chunk])
        else:
            self.json(chunk)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402

os.rename(port_file + ".tmp", port_file)
server.serve_forever()
