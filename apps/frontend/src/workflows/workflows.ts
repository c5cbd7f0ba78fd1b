// The Workflows page's arithmetic: the list's order and summary lines, the
// condition tree's edits and the checks the editor makes before a save.
import type { ActionStep, ConditionNode, Workflow } from '../bridge/contract.gen';

export type Trigger = Workflow['trigger'];

export const TRIGGERS: { value: Trigger; label: string; when: string }[] = [
  { value: 'finalized', label: 'Recording finalized', when: 'When recording finalized' },
  { value: 'finalize_failed', label: 'Finalizing failed', when: 'When finalizing failed' },
  { value: 'deleted', label: 'Recording deleted', when: 'When recording deleted' },
  { value: 'imported', label: 'Recording imported', when: 'When recording imported' },
];

// A group may hold groups down to this depth; below it only conditions.
export const MAX_GROUP_DEPTH = 6;

export const LEAF_KINDS: { value: 'title_contains' | 'has_tag' | 'has_participant'; label: string }[] = [
  { value: 'title_contains', label: 'Title contains' },
  { value: 'has_tag', label: 'Has tag' },
  { value: 'has_participant', label: 'Has participant' },
];

export function isGroup(node: ConditionNode): boolean {
  return node.type === 'all' || node.type === 'any';
}

export function countConditions(node: ConditionNode): number {
  if (!isGroup(node)) return 1;
  return (node.children ?? []).reduce((sum, child) => sum + countConditions(child), 0);
}

export function summaryLine(workflow: Workflow): string {
  const when = TRIGGERS.find((t) => t.value === workflow.trigger)?.when ?? workflow.trigger;
  const count = countConditions(workflow.condition);
  const conditions = count === 0 ? 'every recording' : `${count} condition${count === 1 ? '' : 's'}`;
  const steps = workflow.actions.length;
  return `${when} · ${conditions} · ${steps} step${steps === 1 ? '' : 's'}`;
}

// Switched-on workflows first, each part in stored order.
export function orderedWorkflows(list: readonly Workflow[]): Workflow[] {
  return [...list.filter((w) => w.enabled), ...list.filter((w) => !w.enabled)];
}

export function newWorkflow(): Workflow {
  return { id: '', name: '', enabled: true, trigger: 'finalized', condition: { type: 'all', children: [] }, actions: [], created_at_unix_seconds: 0 };
}

export function newLeaf(kind: 'title_contains' | 'has_tag' | 'has_participant'): ConditionNode {
  if (kind === 'has_tag') return { type: 'has_tag', tag_id: '' };
  if (kind === 'has_participant') return { type: 'has_participant', contact_id: '' };
  return { type: 'title_contains', needle: '' };
}

// A path is the child indexes from the top.
export type NodePath = readonly number[];

export function updateAt(node: ConditionNode, path: NodePath, change: (node: ConditionNode) => ConditionNode | null): ConditionNode {
  if (path.length === 0) return change(node) ?? node;
  const [first, ...rest] = path;
  const children = [...(node.children ?? [])];
  if (rest.length === 0) {
    const changed = change(children[first]);
    if (changed === null) children.splice(first, 1);
    else children[first] = changed;
  } else {
    children[first] = updateAt(children[first], rest, change);
  }
  return { ...node, children };
}

// The top level shown as a group: a single condition stored at the top is
// edited as the one member of an "all".
export function topGroup(node: ConditionNode): ConditionNode {
  return isGroup(node) ? node : { type: 'all', children: [node] };
}

export function hasRunPrompt(actions: readonly ActionStep[]): boolean {
  return actions.some((step) => step.type === 'run_prompt');
}

// Why the editor cannot save, or null.
export function blockedReason(workflow: Workflow): string | null {
  if (workflow.trigger !== 'finalized' && hasRunPrompt(workflow.actions)) {
    return 'Run-prompt steps need a transcript — only available on the "Recording finalized" trigger. Remove them or change the trigger.';
  }
  return null;
}

export function emptyAnyWarning(node: ConditionNode): boolean {
  return node.type === 'any' && (node.children ?? []).length === 0;
}

export function folderName(path: string | null | undefined): string {
  if (!path) return 'No folder';
  return path;
}
