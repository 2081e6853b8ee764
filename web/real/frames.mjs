// Frame timing inside the real window, for the benchmarks under bench/: every animation
// frame the page gets is stamped, so a frame the page's own work held up shows as a long
// gap between two stamps. Moments named by a CSS selector ("the first line is on the
// page") are stamped in the first frame that shows them. Nothing here asserts a time.
//
//   await startFrames(driver, { lines: '.lines .line' });
//   ... click, play ...
//   await frameMark(driver, 'lines', 20000);   // until that frame came
//   const rec = await stopFrames(driver);      // { frames: [ms…], marks: { lines, click }, … }
//   frameFigures(rec.frames, rec.marks.click, rec.marks.lines + 2000)

// Installs the recorder (a previous one is replaced). `watch` maps names to selectors; a
// name is stamped (page clock, ms) in the first frame where its selector matches.
// `activeSelector` counts how often the element it matches changes (the line being heard).
export async function startFrames(driver, watch = {}, { activeSelector = null } = {}) {
  await driver.executeScript(
    `const watch = arguments[0];
     const activeSel = arguments[1];
     const old = window.__vernairFrames;
     if (old) old.stop = true;
     const rec = { frames: [], marks: {}, epoch: performance.timeOrigin, changes: 0, stop: false };
     window.__vernairFrames = rec;
     let active = null;
     document.addEventListener('click', () => { if (rec.marks.click === undefined) rec.marks.click = performance.now(); }, { capture: true, once: true });
     const tick = (now) => {
       if (rec.stop) return;
       rec.frames.push(now);
       for (const [name, sel] of Object.entries(watch)) {
         if (rec.marks[name] === undefined && document.querySelector(sel)) rec.marks[name] = now;
       }
       if (activeSel) {
         const el = document.querySelector(activeSel);
         if (el && el !== active) { if (active) rec.changes += 1; active = el; }
       }
       requestAnimationFrame(tick);
     };
     requestAnimationFrame(tick);
     // Timer turns every 10 ms: a long gap here is the page's own thread held up, where a
     // long frame with short gaps here was held up outside its scripts.
     rec.turns = [];
     const turn = () => { if (rec.stop) return; rec.turns.push(performance.now()); setTimeout(turn, 10); };
     setTimeout(turn, 10);`,
    watch,
    activeSelector,
  );
}

// Waits in the page (one script call, no polling from outside that would load the page)
// until `name` is stamped, then `extraMs` longer. Answers the stamp (page clock) or null.
export async function frameMark(driver, name, ms, extraMs = 0) {
  return driver.executeAsyncScript(
    `const [name, ms, extra] = arguments; const done = arguments[arguments.length - 1];
     const end = performance.now() + ms;
     const look = () => {
       const rec = window.__vernairFrames;
       const at = rec?.marks[name];
       if (at !== undefined) return setTimeout(() => done(at), extra);
       if (performance.now() > end) return done(null);
       setTimeout(look, 50);
     };
     look();`,
    name,
    ms,
    extraMs,
  );
}

// Ends the recording and answers it: frame stamps and marks in the page clock, `epoch`
// (page clock 0 as Date.now() time, to compare with the fake server's log), `changes`.
export async function stopFrames(driver) {
  return driver.executeScript(
    `const rec = window.__vernairFrames; if (!rec) return null; rec.stop = true;
     return { frames: rec.frames, turns: rec.turns, marks: rec.marks, epoch: rec.epoch, changes: rec.changes };`,
  );
}

// Figures of the frames between `from` and `to` (page clock): a frame is the gap between
// two stamps; the frame in which `from` falls counts from its start.
export function frameFigures(frames, from = -Infinity, to = Infinity) {
  const gaps = [];
  let worstAt = null;
  for (let i = 1; i < frames.length; i++) {
    if (frames[i] < from || frames[i - 1] > to) continue;
    const g = frames[i] - frames[i - 1];
    if (!gaps.length || g > Math.max(...gaps)) worstAt = frames[i - 1] - from;
    gaps.push(g);
  }
  const sorted = [...gaps].sort((a, b) => a - b);
  const span = gaps.reduce((a, b) => a + b, 0);
  return {
    frames: gaps.length,
    worst: sorted.at(-1) ?? 0,
    // When the worst frame began, from `from`.
    worstAt,
    p95: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
    over50: gaps.filter((g) => g > 50).length,
    over100: gaps.filter((g) => g > 100).length,
    fps: span > 0 ? (gaps.length * 1000) / span : 0,
  };
}

export const median = (xs) => {
  const s = xs.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!s.length) return null;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
