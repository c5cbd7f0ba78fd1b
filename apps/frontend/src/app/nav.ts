// The rail's navigation items: their fixed table, the user's order and the
// reordering by drag and drop.
import type { RouteName } from './route';

export type NavKey = 'record' | 'library' | 'calendar' | 'search' | 'tasks' | 'analyzer' | 'history' | 'help';

export interface NavItem {
  key: NavKey;
  label: string;
  icon: string | null;
  route?: RouteName;
  url?: string;
}

export const SITE = 'https://tamsu.app';

export const NAV_ITEMS: readonly NavItem[] = [
  { key: 'record', label: 'Record', icon: null, route: 'recording' },
  { key: 'library', label: 'Library', icon: 'library', route: 'library' },
  { key: 'calendar', label: 'Calendar', icon: 'calendar', route: 'calendar' },
  { key: 'search', label: 'Search', icon: 'search', route: 'search' },
  { key: 'tasks', label: 'Workflows', icon: 'tasks', route: 'workflows' },
  { key: 'analyzer', label: 'Analyzer', icon: 'analyzer', route: 'analyzer' },
  { key: 'history', label: 'History', icon: 'history', route: 'history' },
  { key: 'help', label: 'Help ↗', icon: 'help', url: `${SITE}/help` },
];

// The rail's tooltip names the item's screen first; reordering comes after.
export function navTitle(item: NavItem): string {
  const what = item.url ? `${item.label.replace(' ↗', '')} — opens in your browser` : item.label;
  return `${what} (drag to reorder)`;
}

const DEFAULT_ORDER: NavKey[] = NAV_ITEMS.map((item) => item.key);
const EXPERT_ONLY: readonly NavKey[] = ['tasks', 'analyzer', 'history'];
export const EXPERT_ROUTES: readonly RouteName[] = ['workflows', 'analyzer', 'history'];

// The full order, hidden items included: the stored keys that still exist
// (the older "coaching" read as "analyzer"), then every missing key in the
// default order.
export function navOrder(stored: readonly string[] | null | undefined): NavKey[] {
  const order: NavKey[] = [];
  for (const raw of stored ?? []) {
    const key = raw === 'coaching' ? 'analyzer' : raw;
    if ((DEFAULT_ORDER as string[]).includes(key) && !order.includes(key as NavKey)) order.push(key as NavKey);
  }
  for (const key of DEFAULT_ORDER) if (!order.includes(key)) order.push(key);
  return order;
}

export interface Visibility {
  calendar: boolean;
  expert: boolean;
}

export function isVisible(key: NavKey, { calendar, expert }: Visibility): boolean {
  if (key === 'calendar') return calendar;
  if (EXPERT_ONLY.includes(key)) return expert;
  return true;
}

// Moves `dragged` to the target's former index in the full order: dragged
// downwards it lands just after the target, upwards just before it. A null
// target is the empty space below the items, which stands for the last key.
export function reorder(order: readonly NavKey[], dragged: NavKey | null, target: NavKey | null): NavKey[] | null {
  if (dragged === null) return null;
  const over = target ?? order[order.length - 1];
  if (over === dragged) return null;
  const from = order.indexOf(dragged);
  const to = order.indexOf(over);
  if (from < 0 || to < 0) return null;
  const next = [...order];
  next.splice(from, 1);
  next.splice(to, 0, dragged);
  return next;
}

export function navItem(key: NavKey): NavItem {
  return NAV_ITEMS.find((item) => item.key === key) as NavItem;
}
