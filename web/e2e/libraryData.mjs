// Library data for the browser tests: shows with episodes spread over months, what pasted
// links resolve to, a podcast directory, channel previews and search hits.
const DAY = 86_400_000;

export function libraryData(now = Date.now()) {
  const signal = {
    id: 'show-1', kind: 'podcast', title: 'The Long Signal: Conversations on Science', author: 'Mara Ilves', cover: 'https://img.example.test/long-signal.jpg',
    feedUrl: 'https://feeds.example.test/long-signal', link: null, updatedAt: now,
    description: '<p>Long conversations with scientists about <b>how discoveries happen</b>.</p><p>Every week, one guest.</p>',
  };
  const manman = { id: 'show-3', kind: 'xiaoyuzhou', title: '慢慢聊', author: '小林', cover: 'https://img.example.test/mm.jpg', feedUrl: 'https://www.xiaoyuzhoufm.com/podcast/0123456789abcdef01234567', link: null, description: '两个人慢慢聊生活。', updatedAt: now };
  const ep = (id, showId, title, daysAgo, extra = {}) => ({
    id, showId, guid: id, title, published: now - daysAgo * DAY, duration: 3000, audioUrl: `https://media.example.test/${id}.mp3`,
    videoId: null, link: null, cover: `https://img.example.test/${showId}/${id}.jpg`, notes: `Notes of ${title}.`, transcriptUrl: null, transcriptType: null,
    progress: 0, hasTranscript: false, deep: false, ...extra,
  });
  const episodes = [
    ep('e1', 'show-1', 'Why the tides remember the moon', 0.1, { notes: 'We talk about tidal locking and ocean basins.' }),
    ep('e2', 'show-1', 'A history of the barometer', 1.2, { progress: 1440, hasTranscript: true }),
    ep('e3', 'show-1', 'Counting birds at dawn', 3, { progress: 2950 }),
    ep('e4', 'show-1', 'The physics of sand dunes', 40, { duration: 4380 }),
    ep('e5', 'show-1', 'Clocks that drift', 75),
    ep('e6', 'show-1', 'Maps of the deep ocean floor', 400),
    ep('m1', 'show-3', '第一次去海边', 0.3, { duration: 1800 }),
    ep('m2', 'show-3', '慢慢做饭', 9, { duration: 2400 }),
  ];
  const newShow = {
    id: 'show-new', kind: 'podcast', title: 'Harbor Notes', author: 'Iris Calder', cover: null,
    feedUrl: 'https://feeds.example.test/harbor-notes', link: null, description: 'Short notes from a working harbour.', updatedAt: now,
  };
  const newEpisodes = [
    ep('h1', 'show-new', 'Night shift on the pier', 0.2, { duration: 1500 }),
    ep('h2', 'show-new', 'Ropes and knots', 2, { duration: 2280 }),
    ep('h3', 'show-new', 'The harbour master', 35, { duration: 3720 }),
  ];
  const single = ep('v1', 'single', 'A video about waves', 1, { videoId: 'abcdefghijk', duration: 600 });
  const channelInput = 'https://www.youtube.com/@wavelab';
  const channelShow = { id: 'show-wave', kind: 'youtube', title: 'Wave Lab', author: 'Wave Lab', cover: null, feedUrl: channelInput, link: null, description: 'Experiments with water and light.', updatedAt: now };
  const channelEpisodes = [
    ep('w1', 'show-wave', 'Light in a water drop', 4, { videoId: 'wavevideo01', duration: 720 }),
    ep('w2', 'show-wave', 'Standing waves at home', 50, { videoId: 'wavevideo02', duration: 905 }),
  ];
  return {
    shows: [signal, manman],
    episodes,
    feeds: {
      'https://feeds.example.test/harbor-notes': { show: newShow, episodes: newEpisodes },
      'https://www.youtube.com/watch?v=abcdefghijk': { episode: single },
      'https://feeds.example.test/broken': '这个订阅源里没有可播放的节目',
      [channelInput]: { show: channelShow, episodes: channelEpisodes },
    },
    directory: [
      { title: 'Harbor Notes', author: 'Iris Calder', cover: null, feedUrl: 'https://feeds.example.test/harbor-notes', genre: 'Science', episodes: 3 },
      { title: 'Harbor Lights Radio', author: 'Port FM', cover: null, feedUrl: 'https://feeds.example.test/harbor-lights', genre: 'Music', episodes: 40 },
      { title: '海港夜话', author: '阿海', cover: null, feedUrl: 'https://feeds.example.test/haigang', genre: 'Society', episodes: 12 },
    ],
    previews: { [channelInput]: { show: channelShow, episodes: channelEpisodes } },
    hits: {
      tidal: [
        { episodeId: 'e1', field: 'notes', snippet: 'We talk about tidal locking and ocean basins.', time: null },
        { episodeId: 'e2', field: 'transcript', snippet: 'the tidal gauge rose before the storm', time: 754.2 },
      ],
    },
    channelInput,
  };
}
