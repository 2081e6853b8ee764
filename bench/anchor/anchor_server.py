#!/usr/bin/env python3
"""The anchor's page for bench/idle_memory.sh: the built interface (web/dist) served as the
application serves it, with a stand-in for the desktop shell's page global so that a plain
browser draws the same home view. Each command goes to the core through vernair-call on the
same data folder, so the page gets the answers the application's core gives; no core runs
inside the browser measured.

  anchor_server.py DIST_DIR VERNAIR_CALL DATA_DIR [LOG]  -> prints the port, serves until killed

LOG gets one line per answered command (its time and name): the bench checks from it that the
page had made its start-up calls before it is measured.
"""
import http.server
import json
import os
import subprocess
import sys
import time

DIST, CALL, DATA = sys.argv[1], sys.argv[2], sys.argv[3]
LOG = sys.argv[4] if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))
TYPES = {'.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.html': 'text/html; charset=utf-8',
         '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json'}

# What the shell itself answers (the window's own calls); the updater finds nothing offline.
SHELL = {'plugin:window|is_fullscreen': (True, False), 'plugin:window|set_fullscreen': (True, None),
         'plugin:updater|check': (True, None)}


def call(cmd, args):
    if cmd in SHELL:
        return SHELL[cmd]
    if cmd.startswith('plugin:'):
        return False, f'Command {cmd} not found'
    try:
        out = subprocess.run([CALL, '--data-dir', DATA, cmd, json.dumps(args)], capture_output=True, text=True,
                             timeout=30).stdout
    except subprocess.TimeoutExpired:
        return False, 'timed out'
    line = out.strip().splitlines()[-1] if out.strip() else 'err "no answer"'
    kind, _, value = line.partition(' ')
    return kind == 'ok', json.loads(value or 'null')


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def send(self, code, body, kind):
        self.send_response(code)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split('?')[0]
        if path == '/anchor-bridge.js':
            with open(os.path.join(HERE, 'anchor_bridge.js'), 'rb') as f:
                return self.send(200, f.read(), TYPES['.js'])
        if path == '/':
            path = '/index.html'
        file = os.path.realpath(os.path.join(DIST, path.lstrip('/')))
        if not file.startswith(os.path.realpath(DIST) + os.sep) or not os.path.isfile(file):
            return self.send(404, b'', 'text/plain')
        with open(file, 'rb') as f:
            body = f.read()
        if path == '/index.html':
            body = body.replace(b'<head>', b'<head>\n    <script src="/anchor-bridge.js"></script>', 1)
        self.send(200, body, TYPES.get(os.path.splitext(file)[1], 'application/octet-stream'))

    def do_POST(self):
        req = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))) or b'{}')
        ok, value = call(str(req.get('cmd')), req.get('args') or {})
        if LOG:
            with open(LOG, 'a') as f:
                f.write(f"{time.time():.3f} {req.get('cmd')} {'ok' if ok else 'err'}\n")
        self.send(200, json.dumps({'ok': ok, 'value': value}).encode(), 'application/json')


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
