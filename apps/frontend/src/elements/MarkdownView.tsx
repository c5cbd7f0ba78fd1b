// A small, line-based Markdown subset rendered as text: headings, bulleted
// lists, paragraphs, bold and italic. Nothing in the text is ever read as
// HTML.
import type { ReactNode } from 'react';

export type Block =
  | { kind: 'heading'; level: 1 | 2 | 3; text: string }
  | { kind: 'list'; items: string[] }
  | { kind: 'paragraph'; text: string };

function headingOf(line: string): { level: 1 | 2 | 3; text: string } | null {
  if (line.startsWith('### ')) return { level: 3, text: line.slice(4) };
  if (line.startsWith('## ')) return { level: 2, text: line.slice(3) };
  if (line.startsWith('# ')) return { level: 1, text: line.slice(2) };
  return null;
}

const isItem = (line: string) => line.startsWith('- ');
const isBlank = (line: string) => line.trim() === '';

export function parseMarkdown(markdown: string): Block[] {
  const lines = markdown.replace(/\r\n/g, '\n').split('\n');
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (isBlank(line)) {
      i += 1;
      continue;
    }
    const heading = headingOf(line);
    if (heading) {
      blocks.push({ kind: 'heading', ...heading });
      i += 1;
      continue;
    }
    if (isItem(line)) {
      const items: string[] = [];
      while (i < lines.length && isItem(lines[i])) {
        items.push(lines[i].slice(2));
        i += 1;
      }
      blocks.push({ kind: 'list', items });
      continue;
    }
    const run: string[] = [];
    while (i < lines.length && !isBlank(lines[i]) && !headingOf(lines[i]) && !isItem(lines[i])) {
      run.push(lines[i]);
      i += 1;
    }
    blocks.push({ kind: 'paragraph', text: run.join(' ') });
  }
  return blocks;
}

// **bold** and _italic_, not nested.
export function renderInline(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  const pattern = /\*\*(.+?)\*\*|_(.+?)_/g;
  let at = 0;
  let key = 0;
  for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    if (m[1] !== undefined) out.push(<strong key={key++}>{m[1]}</strong>);
    else out.push(<em key={key++}>{m[2]}</em>);
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

export function MarkdownView({ markdown, mono }: { markdown: string; mono?: boolean }) {
  const blocks = parseMarkdown(markdown);
  return (
    <div className={`markdown-view${mono ? ' markdown-view--mono' : ''}`}>
      {blocks.map((block, i) => {
        if (block.kind === 'heading') {
          const Tag = `h${block.level}` as 'h1' | 'h2' | 'h3';
          return <Tag key={i}>{renderInline(block.text)}</Tag>;
        }
        if (block.kind === 'list') {
          return (
            <ul key={i}>
              {block.items.map((item, j) => (
                <li key={j}>{renderInline(item)}</li>
              ))}
            </ul>
          );
        }
        return <p key={i}>{renderInline(block.text)}</p>;
      })}
    </div>
  );
}
