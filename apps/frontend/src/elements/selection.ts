// Whether a click ends a drag that selected text. A drag across text to
// select it (to copy it) ends in a click on what it crossed; a page that
// acts on a click (opens an editor, seeks the player) leaves that one alone.
// The selection's text when a mouse button last went down is kept: a click
// whose selection is new text ends a drag; a click into a selection made
// before is a click.
let atPress = '';

const selectedText = () => window.getSelection()?.toString() ?? '';

if (typeof document !== 'undefined') {
  document.addEventListener('mousedown', () => (atPress = selectedText()), true);
}

export function endsTextSelection(): boolean {
  const now = selectedText();
  return now !== '' && now !== atPress;
}
