// The interface's text cutters never leave half of a UTF-16 pair: the core cannot read
// such text, so a call carrying it would only be refused.
import { describe, expect, it } from 'vitest';
import { cutPieces } from '../src/ai/readAloud.js';
import { splitParagraphs } from '../src/shared/i18n.js';
import { wholeCut } from '../src/shared/textCut.js';

const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const emoji = '😀';

describe('text cutters', () => {
  it.each([
    ['an emoji across the read-aloud limit', () => cutPieces('x'.repeat(899) + emoji + 'y'.repeat(300)), 'x'.repeat(899) + emoji + 'y'.repeat(300)],
    ['emoji only, longer than a piece', () => cutPieces(emoji.repeat(700)), emoji.repeat(700)],
    ['a small limit inside emoji', () => cutPieces('a' + emoji.repeat(5), 4), 'a' + emoji.repeat(5)],
    ['an emoji across the paragraph limit', () => splitParagraphs('x'.repeat(2999) + emoji + 'tail'), 'x'.repeat(2999)],
    ['emoji-only paragraphs', () => splitParagraphs(emoji.repeat(2000) + '\n\n' + emoji), emoji.repeat(1500) + emoji],
  ])('%s', (_, cut, joined) => {
    const pieces = cut();
    for (const p of pieces) expect(lone.test(p)).toBe(false);
    expect(pieces.join('')).toBe(joined);
  });

  it.each([
    ['ab', 1, 1],
    [`a${emoji}`, 2, 1],
    [`a${emoji}`, 3, 3],
    [`${emoji}`, 1, 0],
    ['abc', 9, 3],
    ['abc', 0, 0],
  ])('wholeCut(%j, %i) is %i', (text, at, want) => expect(wholeCut(text, at)).toBe(want));
});
