// Turn-joining rules: when a text ends a sentence, how many sentences it
// holds, when a turn is closed, when a new line may join the previous one
// and how two texts are put together. The live transcript store joins final
// lines with them, and the transcript tab reads saved lines as turns with
// the same rules.

const CLOSING_MARKS = new Set(['"', "'", ')', ']', '”', '’', '」', '』', '）', '》', '〉']);
// Marks that end a sentence whatever comes before them.
const WIDE_ENDS = new Set(['。', '？', '！', '｡']);
const ENDS = new Set(['.', '?', '!', '؟', '۔', '।', '॥']);
const ABBREVIATIONS = new Set([
  'mr', 'mrs', 'ms', 'dr', 'prof', 'st', 'mt', 'jr', 'sr', 'rev', 'fr', 'gen', 'col', 'lt', 'sgt', 'capt', 'gov',
  'sen', 'rep', 'vs', 'e.g', 'i.e', 'cf', 'approx',
]);

const isSpace = (ch: string) => /\s/u.test(ch);

function trimEnd(text: string): string[] {
  const chars = Array.from(text);
  while (chars.length > 0) {
    const last = chars[chars.length - 1];
    if (isSpace(last) || CLOSING_MARKS.has(last)) chars.pop();
    else break;
  }
  return chars;
}

export function endsSentence(text: string): boolean {
  const chars = trimEnd(text);
  if (chars.length === 0) return false;
  const last = chars[chars.length - 1];
  if (WIDE_ENDS.has(last)) return true;
  if (!ENDS.has(last)) return false;
  if (last !== '.') return true;
  // A full stop: not after an initial or a known abbreviation.
  let start = chars.length - 1;
  while (start > 0 && !isSpace(chars[start - 1])) start -= 1;
  const word = chars
    .slice(start, chars.length - 1)
    .join('')
    .replace(/^[^\p{L}]+/u, '');
  if (/^\p{Lu}$/u.test(word) && word !== 'I') return false;
  return !ABBREVIATIONS.has(word.toLowerCase());
}

export function sentenceCount(text: string): number {
  const chars = Array.from(text);
  let count = 0;
  let run = '';
  for (let i = 0; i < chars.length; i += 1) {
    const ch = chars[i];
    if (WIDE_ENDS.has(ch)) {
      count += 1;
      run = '';
      // Closing marks right after the mark belong to its sentence.
      while (i + 1 < chars.length && CLOSING_MARKS.has(chars[i + 1])) i += 1;
      continue;
    }
    if (isSpace(ch)) {
      if (run !== '' && endsSentence(run)) count += 1;
      run = '';
      continue;
    }
    run += ch;
  }
  if (run !== '' && endsSentence(run)) count += 1;
  return count;
}

const MAX_TURN_BYTES = 1500;
const encoder = new TextEncoder();

// A turn closes after a sentence end once it holds three sentences, or, with
// the length limit on, once it is 1,500 bytes long.
export function turnCloses(text: string, lengthLimit: boolean): boolean {
  if (!endsSentence(text)) return false;
  if (sentenceCount(text) >= 3) return true;
  return lengthLimit && encoder.encode(text).length >= MAX_TURN_BYTES;
}

export const JOIN_GAP_MS = 2000;

export type Voice = number | null;

// May a new line (start, voice) join the previous one (text, end, voice)?
export function mayJoin(
  prev: { text: string; endMs: number; voice: Voice },
  next: { startMs: number; voice: Voice },
): boolean {
  if (endsSentence(prev.text)) {
    return next.startMs <= prev.endMs + JOIN_GAP_MS && (next.voice === null || next.voice === prev.voice);
  }
  return prev.voice === null || next.voice === null || prev.voice === next.voice;
}

// Scripts written without spaces between words.
const NO_SPACE_RANGES: [number, number][] = [
  [0x3000, 0x303f],
  [0x3040, 0x30ff],
  [0x3100, 0x312f],
  [0x31f0, 0x31ff],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xf900, 0xfaff],
  [0xff00, 0xffef],
  [0x0e00, 0x0eff],
  [0x1000, 0x109f],
  [0x1780, 0x17ff],
  [0x20000, 0x2fa1f],
];

function noSpace(codePoint: number | undefined): boolean {
  if (codePoint === undefined) return false;
  return NO_SPACE_RANGES.some(([lo, hi]) => codePoint >= lo && codePoint <= hi);
}

export function joinTexts(first: string, second: string): string {
  if (first === '') return second;
  if (second === '') return first;
  const last = Array.from(first).pop()?.codePointAt(0);
  const head = second.codePointAt(0);
  if (noSpace(last) || noSpace(head)) return first + second;
  return `${first} ${second}`;
}
