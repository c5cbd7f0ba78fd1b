// The settings sections in display order, and which of them only Nerd Mode
// shows.
export const SECTIONS = [
  'Display',
  'Recordings',
  'Tags',
  'Calendars',
  'Mobile Sync',
  'Prompts',
  'Providers',
  'Integrations',
  'Storage',
  'Voiceprints',
  'MCP',
  'Profile',
  'About',
] as const;

export type SectionName = (typeof SECTIONS)[number];

const EXPERT_SECTIONS: readonly string[] = ['Integrations', 'Voiceprints', 'MCP'];

export const FALLBACK_SECTION: SectionName = 'Recordings';

export function visibleSections(expert: boolean): SectionName[] {
  return SECTIONS.filter((s) => expert || !EXPERT_SECTIONS.includes(s));
}

// The section to show for a wanted name: itself when visible, else the
// fallback.
export function sectionFor(wanted: string | null | undefined, expert: boolean): SectionName {
  const visible = visibleSections(expert);
  return (visible as string[]).includes(wanted ?? '') ? (wanted as SectionName) : FALLBACK_SECTION;
}
