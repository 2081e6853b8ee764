// When the channel page asks for a fresh preview.
export const PREVIEW_STALE_MS = 1_800_000;

export const needsFreshPreview = (cached, now = Date.now()) =>
  !cached || !(Number(cached.fetchedAt) > 0) || now - Number(cached.fetchedAt) >= PREVIEW_STALE_MS;
