// The maker's own podcast: its catalogue entry and where else it is published.
import { DISCOVER_CATALOGUE, sameFeed } from '../shared/catalogue/discover.js';

const OWN = DISCOVER_CATALOGUE[0];

// One row: the podcast's source address to its YouTube channel and its video-site page.
export const MAKER_LINKS = {
  [OWN.input]: {
    youtube: 'https://www.youtube.com/channel/UCtidalquay0000000000000',
    bilibili: 'https://space.bilibili.com/3546571395402512',
  },
};

export function makerLinks(feedUrl) {
  if (!feedUrl) return null;
  const key = Object.keys(MAKER_LINKS).find((k) => sameFeed(k, feedUrl));
  return key ? MAKER_LINKS[key] : null;
}

export const makerEntry = () => DISCOVER_CATALOGUE.find((e) => MAKER_LINKS[e.input]) ?? null;
