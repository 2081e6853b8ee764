// What an error code of YouTube's embedded player means for the video player.
//   blocked: the owner forbids embedding (remembered for the next open)
//   direct:  the reason to switch to direct playback, or null to show `line` instead
export function embedErrorAction(code) {
  switch (Number(code)) {
    case 100:
      return { blocked: false, direct: '视频不存在或已设为私享' };
    case 101:
    case 150:
      return { blocked: true, direct: '作者限制了嵌入播放' };
    case 152:
    case 153:
      return { blocked: false, direct: `YouTube 播放器加载失败（错误 ${code}）` };
    default:
      return { blocked: false, direct: null, line: `视频无法播放（错误 ${code}）` };
  }
}

// YouTube's player states.
export const YT_STATE = { UNSTARTED: -1, ENDED: 0, PLAYING: 1, PAUSED: 2, BUFFERING: 3, CUED: 5 };

// The poster covers the embed before the start, when cued and after the end.
export const posterShown = (state) => state === -1 || state === 5 || state === 0;
