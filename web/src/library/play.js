// Playback requests of the list views go to the page-wide player.
export { playFrom, playList, requestPlay } from '../listening/player.js';
