import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  addDays, comparison, computeFigures, durationText, heatCells, peakHour, personaFor, streaks,
} from '../src/stats/figures.js';

// Local days in Berlin: the clocks went forward on 2026-03-29 and back on 2026-10-25.
let tz;
beforeAll(() => {
  tz = process.env.TZ;
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  process.env.TZ = tz;
});

const row = (over) => ({
  day: '2026-03-30', hour: 10, episodeId: 'e1', showId: 's1', seconds: 100, translated: false,
  showTitle: 'Show', kind: 'podcast', cover: '', episodeTitle: 'Episode', video: '', duration: 0,
  progress: 0, published: 0, ...over,
});
const at = (s) => new Date(s);

describe('calendar days across a DST change', () => {
  it('steps one day at a time over both changes', () => {
    expect(addDays('2026-03-28', 1)).toBe('2026-03-29');
    expect(addDays('2026-03-29', 1)).toBe('2026-03-30');
    expect(addDays('2026-10-26', -1)).toBe('2026-10-25');
    expect(addDays('2026-10-25', -1)).toBe('2026-10-24');
  });

  it('a 7-day range just after the change covers exactly 7 local days', () => {
    const days = ['2026-03-24', '2026-03-25', '2026-03-29', '2026-03-31'];
    const f = computeFigures(days.map((day) => row({ day, seconds: 400 })), 7, at('2026-03-31T08:00:00+02:00'));
    expect(f.total).toBe(1200);
  });

  it('streaks run through the short day', () => {
    const per = new Map([['2026-03-28', 400], ['2026-03-29', 400], ['2026-03-30', 400]]);
    expect(streaks(per, '2026-03-30')).toEqual({ current: 3, best: 3 });
  });

  it('weeks start on Monday at local midnight and label their Monday', () => {
    const f = computeFigures([row({ day: '2026-03-30', seconds: 500 }), row({ day: '2026-03-29', seconds: 200, translated: true })], 30, at('2026-04-01T12:00:00+02:00'));
    const last = f.weeks[11];
    const prev = f.weeks[10];
    expect(last).toMatchObject({ monday: '2026-03-30', label: '3/30', seconds: 500, plain: 500 });
    expect(prev).toMatchObject({ monday: '2026-03-23', label: '3/23', seconds: 200, plain: 0 });
  });

  it('the heat map ends on the Sunday after today, later days marked future', () => {
    const cells = heatCells(new Map([['2026-10-25', 1000]]), '2026-10-28');
    const last = cells[cells.length - 1];
    expect(last.day).toBe('2026-11-01');
    expect(cells.filter((c) => c.future).map((c) => c.day)).toEqual(['2026-10-29', '2026-10-30', '2026-10-31', '2026-11-01']);
    expect(cells.length % 7).toBe(0);
    expect(cells.length).toBeLessThanOrEqual(381);
    expect(cells.find((c) => c.day === '2026-10-25').level).toBe(2);
  });
});

describe('listening figures', () => {
  const now = at('2026-06-10T12:00:00+02:00');

  it('heard is more than 60 s; finished needs 90 % of the duration', () => {
    const f = computeFigures(
      [
        row({ episodeId: 'a', seconds: 60 }),
        row({ episodeId: 'b', seconds: 61 }),
        row({ episodeId: 'c', seconds: 600, duration: 1000, progress: 900 }),
        row({ episodeId: 'd', seconds: 600, duration: 1000, progress: 899 }),
      ].map((r) => ({ ...r, day: '2026-06-10' })),
      30,
      now,
    );
    expect(f.heard).toBe(3);
    expect(f.finished).toBe(1);
  });

  it.each([
    [[['2026-06-10', 400], ['2026-06-09', 200], ['2026-06-08', 500]], { current: 1, best: 1 }],
    [[['2026-06-10', 100], ['2026-06-09', 300], ['2026-06-08', 300]], { current: 2, best: 2 }],
    [[['2026-06-09', 300], ['2026-06-07', 300], ['2026-06-06', 300], ['2026-06-05', 300]], { current: 1, best: 3 }],
  ])('streaks %#', (days, want) => {
    expect(streaks(new Map(days), '2026-06-10')).toEqual(want);
  });

  it('listening at 21:00–23:59 peaks at 21, the night flyer', () => {
    const rows = [21, 22, 23].map((hour) => row({ day: '2026-06-10', hour, seconds: 900 }));
    const f = computeFigures(rows, 30, now);
    expect(f.peak).toBe(21);
    expect(f.persona.name).toBe('夜航者');
    expect(peakHour(Array(24).fill(0))).toBe(0);
    expect(personaFor(4).name).toBe('深夜守灯人');
    expect(personaFor(12).name).toBe('午后漫步者');
  });

  it.each([
    [8000, '一部电影', 1.1],
    [9000, '{n} 部电影', 1.3],
    [100, '一首歌', 0.4],
    [46800 * 12.34, '{n} 次北京直飞纽约', 12],
    [16200, '一趟京沪高铁', 1],
  ])('a total of %f s compares to %s', (total, text, n) => {
    expect(comparison(total)).toMatchObject({ text, n });
  });

  it.each([
    [59.4, '{n} 秒', { n: 59 }],
    [90, '{n} 分钟', { n: 2 }],
    [3600, '{h} 小时', { h: 1 }],
    [3600 + 25 * 60, '{h} 小时 {m} 分', { h: 1, m: 25 }],
  ])('duration %f', (s, key, vars) => {
    expect(durationText(s)).toEqual({ key, vars });
  });

  it('shows the first four facts in order', () => {
    const rows = [
      row({ day: '2026-06-09', hour: 3, seconds: 3000, episodeId: 'x', episodeTitle: 'A very long episode title that is longer than forty characters', duration: 1000, progress: 950 }),
      row({ day: '2026-06-08', seconds: 400 }),
      row({ day: '2026-06-07', seconds: 400 }),
      row({ day: '2026-06-10', seconds: 6000, episodeId: 'y', duration: 6000, progress: 6000, published: new Date(2026, 5, 9, 20).getTime() }),
      row({ day: '2026-06-10', seconds: 100, episodeId: 'z', duration: 200, progress: 200, published: new Date(2026, 5, 9, 20).getTime() }),
    ];
    const f = computeFigures(rows, 30, now);
    expect(f.facts.map((x) => x.id)).toEqual(['bestDay', 'lateNight', 'reheard', 'early']);
    expect(f.facts[1]).toMatchObject({ hour: 3, day: '2026-06-09', title: 'A very long episode title that is long…' });
    expect(f.facts[2].ratio).toBe(3);
  });

  it('groups single episodes apart and counts months heard', () => {
    const rows = [
      row({ day: '2026-05-01', showId: 'single', showTitle: '', episodeId: 'one', episodeTitle: 'Lone', seconds: 900 }),
      row({ day: '2026-05-20', seconds: 500 }),
      row({ day: '2026-06-02', seconds: 500 }),
    ];
    const f = computeFigures(rows, 365, now, (t) => (t === 'Show' ? '科技' : '其他'));
    expect(f.top.map((t) => [t.key, t.seconds, t.months.size])).toEqual([
      ['s1', 1000, 2],
      ['ep:one', 900, 1],
    ]);
    expect(f.topics).toEqual([{ name: '科技', seconds: 1000 }, { name: '其他', seconds: 900 }]);
  });
});
