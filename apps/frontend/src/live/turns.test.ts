import { describe, expect, it } from 'vitest';
import { endsSentence, joinTexts, mayJoin, sentenceCount, turnCloses } from './turns';

describe('endsSentence', () => {
  it.each([
    ['We agreed.', true],
    ['Really?', true],
    ['Stop!', true],
    ['and then', false],
    ['', false],
    ['   ', false],
    // closing marks and white space after the mark
    ['He said "done."  ', true],
    ['(see the plan.)', true],
    ['「終わり。」', true],
    // abbreviations
    ['I met Mr.', false],
    ['ask Dr.', false],
    ['bring snacks, fruit, etc. and', false],
    ['for example e.g.', false],
    ['that is i.e.', false],
    ['Apples vs.', false],
    ['roughly approx.', false],
    ['(Prof.', false],
    // initials; "I" is a word, not an initial
    ['John F.', false],
    ['signed by J.', false],
    ['It was I.', true],
    ['Plan B.', false],
    ['The U.S.', true],
    // other scripts
    ['你好。', true],
    ['本当？', true],
    ['هل انتهينا؟', true],
    ['यह ठीक है।', true],
    ['done:', false],
  ])('%j → %s', (text, expected) => {
    expect(endsSentence(text)).toBe(expected);
  });
});

describe('sentenceCount', () => {
  it.each([
    ['One. Two. Three.', 3],
    ['One. Two', 1],
    ['Mr. Smith came. He left.', 2],
    ['你好。你好。你好。', 3],
    ['你好。」 Then more.', 2],
    ['no end at all', 0],
  ])('%j → %i', (text, expected) => {
    expect(sentenceCount(text)).toBe(expected);
  });
});

describe('turnCloses', () => {
  const bytes = (n: number) => `${'a'.repeat(n - 1)}.`;
  it.each([
    ['three sentences', 'Yes. We did. It works.', true, true],
    ['an initial is no sentence', 'Ask J. We did. It works.', true, false],
    ['two sentences', 'A b. C d.', true, false],
    ['three sentences without the last end', 'A. B. C', true, false],
    ['1,500 bytes with the limit', bytes(1500), true, true],
    ['1,500 bytes without the limit', bytes(1500), false, false],
    ['1,499 bytes', bytes(1499), true, false],
    ['long but no sentence end', `${'word '.repeat(400)}`, true, false],
  ])('%s', (_name, text, limit, expected) => {
    expect(turnCloses(text, limit)).toBe(expected);
  });

  it('counts bytes, not characters', () => {
    // 500 three-byte characters and a full stop are 1,501 bytes.
    expect(turnCloses(`${'語'.repeat(500)}.`, true)).toBe(true);
    expect(turnCloses(`${'a'.repeat(500)}.`, true)).toBe(false);
  });
});

describe('mayJoin', () => {
  const ended = { text: 'Done.', endMs: 10_000 };
  const open = { text: 'and then', endMs: 10_000 };
  it.each([
    ['ended, within 2,000 ms, no voice', ended, null, 12_000, null, true],
    ['ended, 1 ms past 2,000 ms', ended, null, 12_001, null, false],
    ['ended, same voice', ended, 1, 11_000, 1, true],
    ['ended, new line has no voice', ended, 1, 11_000, null, true],
    ['ended, previous had none, new has one', ended, null, 11_000, 2, false],
    ['ended, other voice', ended, 1, 11_000, 2, false],
    ['open, any gap', open, null, 60_000, null, true],
    ['open, one voice unknown', open, 1, 60_000, null, true],
    ['open, previous unknown', open, null, 60_000, 3, true],
    ['open, different voices', open, 1, 11_000, 2, false],
  ])('%s', (_name, prev, prevVoice, start, voice, expected) => {
    expect(mayJoin({ ...prev, voice: prevVoice }, { startMs: start, voice })).toBe(expected);
  });
});

describe('joinTexts', () => {
  it.each([
    ['', 'b', 'b'],
    ['a', '', 'a'],
    ['hello', 'world', 'hello world'],
    ['你好', '世界', '你好世界'],
    ['end.', '次に', 'end.次に'],
    ['こんにちは', 'there', 'こんにちはthere'],
    ['สวัสดี', 'ครับ', 'สวัสดีครับ'],
    ['𠀀', 'x', '𠀀x'],
    ['Ｈｉ', 'x', 'Ｈｉx'],
    ['naïve', 'café', 'naïve café'],
  ])('%j + %j', (a, b, expected) => {
    expect(joinTexts(a, b)).toBe(expected);
  });
});
