// Small pieces the browser walks and the real-window walks share.

// Until check() answers something truthy (which is returned), looking every 100 ms.
export async function waitFor(check, what, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Answers body whole or the byte range asked for, as media elements ask.
export function sendRanged(req, res, body, headers) {
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  const all = { ...headers, 'Accept-Ranges': 'bytes' };
  if (range) {
    const start = Number(range[1]);
    const end = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
    res.writeHead(206, { ...all, 'Content-Range': `bytes ${start}-${end}/${body.length}`, 'Content-Length': end - start + 1 });
    res.end(body.subarray(start, end + 1));
  } else {
    res.writeHead(200, { ...all, 'Content-Length': body.length });
    res.end(body);
  }
}
