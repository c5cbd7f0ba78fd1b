// The rich-text editor of notes and summaries, kept as Markdown. Raw HTML
// in the Markdown stays text; underline has no Markdown of its own, so the
// editor offers none.
import { EditorContent, useEditor, type Editor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { useEffect, useRef } from 'react';
import { Markdown } from 'tiptap-markdown';

export interface MarkdownEditorProps {
  value: string;
  onChange: (markdown: string) => void;
  autoFocus?: boolean;
  minHeight?: number;
  editable?: boolean;
  label?: string;
}

export function markdownOf(editor: Editor): string {
  return (editor.storage as unknown as { markdown: { getMarkdown(): string } }).markdown.getMarkdown();
}

export const EDITOR_EXTENSIONS = [
  StarterKit.configure({ underline: false, link: { openOnClick: false, autolink: true } }),
  Markdown.configure({
    html: false,
    linkify: true,
    breaks: true,
    tightLists: true,
    bulletListMarker: '-',
    transformPastedText: false,
    transformCopiedText: false,
  }),
];

export function MarkdownEditor({ value, onChange, autoFocus = false, minHeight = 220, editable = true, label }: MarkdownEditorProps) {
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  const editor = useEditor({
    extensions: EDITOR_EXTENSIONS,
    content: value,
    editable,
    autofocus: autoFocus ? 'end' : false,
    editorProps: { attributes: label ? { 'aria-label': label, role: 'textbox', 'aria-multiline': 'true' } : {} },
    onUpdate: ({ editor: e }) => changeRef.current(markdownOf(e)),
  });

  // An outside change of the value replaces the text only while the user
  // is not typing in it.
  useEffect(() => {
    if (!editor || editor.isFocused) return;
    if (markdownOf(editor) !== value) editor.commands.setContent(value, { emitUpdate: false });
  }, [editor, value]);

  useEffect(() => {
    if (editor && editor.isEditable !== editable) editor.setEditable(editable, false);
  }, [editor, editable]);

  return (
    <div className="md-editor" style={{ minHeight }} onClick={() => editor?.commands.focus()} data-editable={editable ? 'true' : 'false'}>
      <EditorContent editor={editor} />
    </div>
  );
}
