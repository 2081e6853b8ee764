// Listening rows for the statistics view: a few shows over the last months, relative to `now`.
const pad = (n) => String(n).padStart(2, '0');
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

export function listeningRows(now = new Date()) {
  const shows = [
    { showId: 'show-1', showTitle: 'The Long Signal: Conversations on Science', ep: 'Why the ocean is getting louder', dur: 5800 },
    { showId: 'show-2', showTitle: 'Harbor Lights', ep: 'Night ferries and the people who run them', dur: 2400 },
    { showId: 'show-3', showTitle: '慢慢聊', ep: '第 42 期：慢慢读书', dur: 3000 },
    { showId: 'single', showTitle: '', ep: 'A single talk about memory', dur: 1800 },
  ];
  const rows = [];
  for (let back = 0; back < 200; back++) {
    const d = new Date(now);
    d.setDate(d.getDate() - back);
    if (back > 20 && back % 3 !== 0) continue;
    const s = shows[back % shows.length];
    const hour = [21, 22, 7, 12, 18, 1][back % 6];
    rows.push({
      day: dayOf(d), hour, episodeId: `${s.showId}-ep-${back % 5}`, showId: s.showId,
      seconds: 600 + ((back * 397) % 2400), translated: back % 4 === 0, showTitle: s.showTitle,
      kind: 'podcast', cover: '', episodeTitle: s.ep, video: '', duration: s.dur,
      progress: back % 2 ? s.dur : s.dur / 3, published: now.getTime() - (back + 1) * 86400000,
    });
  }
  return rows;
}
