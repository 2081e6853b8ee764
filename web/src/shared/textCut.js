// Cutting text for the core and the services.

// Where text may be cut at or before `at` without splitting a UTF-16 pair: half an emoji
// is no text the core can read.
export function wholeCut(text, at) {
  const s = String(text);
  if (at <= 0) return 0;
  if (at >= s.length) return s.length;
  const before = s.charCodeAt(at - 1);
  const after = s.charCodeAt(at);
  return before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff ? at - 1 : at;
}
