import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MarkdownView, parseMarkdown } from './MarkdownView';

describe('markdown view', () => {
  it('reads headings, lists and paragraphs line by line', () => {
    expect(parseMarkdown('# Title\r\n\r\nfirst line\nsecond line\n- one\n- two\n### Small\n##NoBlank')).toEqual([
      { kind: 'heading', level: 1, text: 'Title' },
      { kind: 'paragraph', text: 'first line second line' },
      { kind: 'list', items: ['one', 'two'] },
      { kind: 'heading', level: 3, text: 'Small' },
      { kind: 'paragraph', text: '##NoBlank' },
    ]);
  });

  it('renders bold and italic, and leaves single asterisks as they are', () => {
    const { container } = render(<MarkdownView markdown="a **bold** and _it_ and *not*" />);
    expect(container.querySelector('strong')?.textContent).toBe('bold');
    expect(container.querySelector('em')?.textContent).toBe('it');
    expect(container.textContent).toBe('a bold and it and *not*');
  });

  it.each([
    '<b>x</b>',
    '<img src=x onerror="window.__pwned = 1">',
    '# <script>window.__pwned = 1</script>',
    '- **<img src=x onerror=alert(1)>**',
  ])('keeps %j as text', (payload) => {
    const { container } = render(<MarkdownView markdown={payload} />);
    expect(container.querySelector('b, img, script')).toBeNull();
    expect(container.textContent).toContain(payload.replace(/^(# |- )/, '').replace(/\*\*/g, ''));
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('switches the font only with the monospace flag', () => {
    const { container } = render(<MarkdownView markdown="x" mono />);
    expect(container.firstElementChild?.className).toBe('markdown-view markdown-view--mono');
  });
});
