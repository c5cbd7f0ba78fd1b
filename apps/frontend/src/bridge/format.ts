// Formatting shared by every screen: durations, sizes, dates, provider
// names.

const DASH = '—';

function usable(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

// 65 → "1:05"; 3725 → "1:02:05".
export function formatClock(seconds: number | null | undefined): string {
  if (!usable(seconds)) return DASH;
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, '0');
  if (h > 0) return `${h}:${String(m).padStart(2, '0')}:${ss}`;
  return `${m}:${ss}`;
}

// 20 → "1m"; 3900 → "1h 5m"; 7200 → "2h". A short meeting reads 1m, never
// 0m.
export function formatMinutes(seconds: number | null | undefined): string {
  if (!usable(seconds)) return DASH;
  const minutes = Math.max(1, Math.round(seconds / 60));
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m}m`;
  if (m === 0) return `${h}h`;
  return `${h}h ${m}m`;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// 1023 → "1023 B"; 1536 → "1.5 KB"; 10240 → "10 KB".
export function formatBytes(bytes: number | null | undefined): string {
  if (!usable(bytes)) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  return `${value < 10 ? value.toFixed(1) : value.toFixed(0)} ${UNITS[unit]}`;
}

// 3725 → "01:02:05".
export function formatHms(seconds: number): string {
  const total = Math.floor(Math.max(0, Number.isFinite(seconds) ? seconds : 0));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

// Dates from unix seconds, in the system's locale and time zone.
const DATE_FORMS = {
  monthDay: { month: 'short', day: 'numeric' },
  monthDayYear: { month: 'short', day: 'numeric', year: 'numeric' },
  time: { hour: 'numeric', minute: '2-digit' },
  monthDayTime: { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' },
  yearMonthDayTime: { year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' },
  weekdayMonthDayTime: { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' },
} satisfies Record<string, Intl.DateTimeFormatOptions>;

export type DateForm = keyof typeof DATE_FORMS;

const formatters = new Map<DateForm, Intl.DateTimeFormat>();

export function formatDate(unixSeconds: number, form: DateForm): string {
  let f = formatters.get(form);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, DATE_FORMS[form]);
    formatters.set(form, f);
  }
  return f.format(new Date(unixSeconds * 1000));
}

const PROVIDER_LABELS: Record<string, string> = {
  groq: 'Groq',
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  lm_studio: 'LM Studio',
  ollama: 'Ollama',
  tamsu_gateway: 'Tamsu Cloud (Internal use only)',
  local: 'On this computer',
};

export function providerLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(PROVIDER_LABELS, kind) ? PROVIDER_LABELS[kind] : kind;
}

// The machine's choice wins whenever the machine settings name one, even
// when that choice is null.
export function effectiveSummaryProvider(
  machineSettings: Record<string, unknown> | null | undefined,
  profileSettings: Record<string, unknown> | null | undefined,
): unknown {
  if (machineSettings && Object.prototype.hasOwnProperty.call(machineSettings, 'ai_provider')) {
    return machineSettings.ai_provider;
  }
  return profileSettings?.default_summary_provider;
}

// A count with its noun, the noun made plural by an s: "1 chunk", "2 chunks".
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
