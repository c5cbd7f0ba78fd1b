// The Workflows page: the user's workflows with what each does in one
// line, switched on and off in place, and an editor for the trigger, the
// condition tree and the steps.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { ActionStep, ConditionNode, IntegrationView, Prompt, Workflow } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { refreshTags, useTags } from '../bridge/stores';
import type { Contact } from '../bridge/types';
import { EmptyState, PageError, PageHeader } from '../elements/blocks';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { Select, withMissing, type SelectOption } from '../elements/Select';
import {
  blockedReason,
  emptyAnyWarning,
  folderName,
  isGroup,
  LEAF_KINDS,
  MAX_GROUP_DEPTH,
  newLeaf,
  newWorkflow,
  orderedWorkflows,
  summaryLine,
  topGroup,
  TRIGGERS,
  updateAt,
  type NodePath,
  type Trigger,
} from './workflows';
import { useMounted } from '../elements/mounted';

export const WORKFLOWS_SCREEN = needs('workflows page', ['workflows_list', 'workflow_upsert', 'workflow_delete', 'list_prompts', 'pick_directory']);
const DESTINATIONS = needs('workflows page: destinations', ['list_integrations']);
const PARTICIPANTS = needs('workflows page: participants', ['list_contacts']);
const OUTPUT_PURPOSE = 'workflow-output';

export function WorkflowsScreen() {
  const [list, setList] = useState<Workflow[] | null>(null);
  const [editing, setEditing] = useState<Workflow | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useMounted();

  // Readings overlap when switches are flipped quickly: only the newest is
  // applied. A failed reading keeps the rows shown; only a first one leaves
  // the page with none.
  const loadSeq = useRef(0);
  const load = useCallback(async () => {
    const asked = ++loadSeq.current;
    try {
      const workflows = await api.workflowsList();
      if (!live.current || asked !== loadSeq.current) return;
      setList(workflows);
      setError(null);
    } catch (e) {
      if (!live.current || asked !== loadSeq.current) return;
      setError(errorText(e));
      setList((shown) => shown ?? []);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  // What the core answered to a change stands in the list at once: the
  // reading that follows can be slow, and a row switched or edited
  // meanwhile would send the workflow as it was before, undoing the change.
  const stand = (saved: Workflow) =>
    setList((shown) => {
      if (shown === null) return shown;
      return shown.some((w) => w.id === saved.id) ? shown.map((w) => (w.id === saved.id ? saved : w)) : [...shown, saved];
    });
  // A row's switch waits for its change to be answered; a second flip
  // meanwhile would send the same workflow again.
  const [switching, setSwitching] = useState<ReadonlySet<string>>(new Set());
  const toggle = async (workflow: Workflow) => {
    if (switching.has(workflow.id)) return;
    setSwitching((ids) => new Set(ids).add(workflow.id));
    let saved = false;
    try {
      const answer = await api.workflowUpsert({ ...workflow, enabled: !workflow.enabled });
      if (live.current) stand(answer);
      saved = true;
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
    if (!live.current) return;
    setSwitching((ids) => {
      const left = new Set(ids);
      left.delete(workflow.id);
      return left;
    });
    if (saved) await load();
  };

  const remove = async (workflow: Workflow) => {
    const sure = await askConfirm({
      title: `Delete "${workflow.name}"?`,
      body: 'The workflow is removed; past runs stay in History.',
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!sure) return;
    try {
      await api.workflowDelete(workflow.id);
      if (live.current) setList((shown) => (shown === null ? shown : shown.filter((w) => w.id !== workflow.id)));
      await load();
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  if (editing) {
    // Each opening is its own object: a save answered after Cancel closes
    // only its own editor, not one opened since, for this row or another.
    const opened = editing;
    return (
      <WorkflowEditor
        initial={editing}
        onCancel={() => setEditing(null)}
        onSaved={(saved) => {
          setEditing((now) => (now === opened ? null : now));
          stand(saved);
          void load();
        }}
      />
    );
  }
  return (
    <div className="page" data-page="workflows">
      <PageHeader
        title="Workflows"
        actions={
          <button type="button" className="btn btn--primary" onClick={() => setEditing(newWorkflow())}>
            New workflow
          </button>
        }
      />
      <div className="page__body">
        <PageError text={error} />
        {list === null ? (
          <p className="meta">Loading…</p>
        ) : list.length === 0 ? (
          <EmptyState title="No workflows yet" body="A workflow runs a prompt or sends a meeting to a destination when a recording is finalized, deleted or imported." />
        ) : (
          orderedWorkflows(list).map((workflow) => (
            <div key={workflow.id} className={`workflow-row${workflow.enabled ? '' : ' workflow-row--off'}`} data-workflow={workflow.id}>
              <label className="workflow-row__switch">
                <input
                  type="checkbox"
                  checked={workflow.enabled}
                  disabled={switching.has(workflow.id)}
                  onChange={() => void toggle(workflow)}
                  aria-label={`Switch ${workflow.name} on or off`}
                />
              </label>
              <span className="workflow-row__main">
                <span className="workflow-row__name">{workflow.name}</span>
                <span className="meta workflow-row__summary">{summaryLine(workflow)}</span>
              </span>
              <button type="button" className="btn" onClick={() => setEditing({ ...workflow })}>
                Edit
              </button>
              <RowMenu items={[{ label: 'Delete', danger: true, onSelect: () => void remove(workflow) }]} />
            </div>
          ))
        )}
      </div>
    </div>
  );
}

function WorkflowEditor({ initial, onCancel, onSaved }: { initial: Workflow; onCancel: () => void; onSaved: (saved: Workflow) => void }) {
  const [draft, setDraft] = useState<Workflow>(() => ({ ...initial, condition: topGroup(initial.condition) }));
  const [prompts, setPrompts] = useState<Prompt[]>([]);
  const [destinations, setDestinations] = useState<IntegrationView[]>([]);
  // Which lists have been read: until then a step's reference is not
  // known to be missing.
  const [read, setRead] = useState({ prompts: false, destinations: false, tags: false, contacts: false });
  const tags = useTags();
  const [contacts, setContacts] = useState<Contact[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [adding, setAdding] = useState(false);

  useEffect(() => {
    let live = true;
    // A list that could not be read is told, not shown as empty.
    const fail = (e: unknown) => live && setError(errorText(e));
    void api
      .listPrompts()
      .then((list) => {
        if (!live) return;
        setPrompts(list);
        setRead((r) => ({ ...r, prompts: true }));
      })
      .catch(fail);
    // A tag or a person is chosen by name; the condition keeps its id.
    void refreshTags().then((answered) => live && answered && setRead((r) => ({ ...r, tags: true })));
    if (has(PARTICIPANTS)) {
      void api
        .listContacts()
        .then((list) => {
          if (!live) return;
          setContacts(list);
          setRead((r) => ({ ...r, contacts: true }));
        })
        .catch(fail);
    }
    if (has(DESTINATIONS)) {
      void api
        .listIntegrations()
        .then((list) => {
          if (!live) return;
          setDestinations(list);
          setRead((r) => ({ ...r, destinations: true }));
        })
        .catch(fail);
    }
    return () => {
      live = false;
    };
  }, []);

  const blocked = blockedReason(draft);
  const choices: LeafChoices = {
    tags: [...tags].sort((a, b) => byName.compare(a.name, b.name)).map((t) => ({ value: t.id, label: t.name })),
    contacts: [...contacts].sort((a, b) => byName.compare(a.display_name, b.display_name)).map((c) => ({ value: c.id, label: c.display_name })),
    tagsRead: read.tags,
    contactsRead: read.contacts,
  };
  const setCondition = (path: NodePath, change: (node: ConditionNode) => ConditionNode | null) =>
    setDraft((d) => ({ ...d, condition: updateAt(d.condition, path, change) }));
  const setStep = (index: number, step: ActionStep | null) =>
    setDraft((d) => {
      const actions = [...d.actions];
      if (step === null) actions.splice(index, 1);
      else actions[index] = step;
      return { ...d, actions };
    });

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      // A single condition stored by itself stays so.
      const only = draft.condition.children ?? [];
      const condition = !isGroup(initial.condition) && draft.condition.type === 'all' && only.length === 1 && !isGroup(only[0]) ? only[0] : draft.condition;
      onSaved(await api.workflowUpsert({ ...draft, condition }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const chooseFolder = async (index: number, step: ActionStep) => {
    try {
      const folder = await api.pickDirectory(OUTPUT_PURPOSE);
      // A closed dialog keeps the folder the step had.
      if (folder) setStep(index, { ...step, write_to_dir: folder });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const addStep = (kind: string) => {
    setAdding(false);
    setDraft((d) => ({
      ...d,
      actions: [
        ...d.actions,
        kind === 'run_prompt'
          ? { type: 'run_prompt', prompt_id: prompts[0]?.id ?? '', send_to_integration: null, write_to_dir: null }
          : { type: 'push_integration', integration_id: destinations[0]?.id ?? '' },
      ],
    }));
  };

  const stepChoices = [
    ...(draft.trigger === 'finalized' ? [{ value: 'run_prompt', label: 'Run prompt' }] : []),
    ...(destinations.length > 0 ? [{ value: 'push_integration', label: 'Send to destination' }] : []),
  ];

  return (
    <div className="page" data-page="workflow-editor">
      <PageHeader title={initial.id ? 'Edit workflow' : 'New workflow'} />
      <div className="page__body workflow-editor">
        <label className="field">
          <span>Name</span>
          <input type="text" value={draft.name} placeholder="Workflow name" onChange={(e) => setDraft({ ...draft, name: e.target.value })} aria-label="Name" />
        </label>
        <div className="field">
          <span>Trigger</span>
          <Select<Trigger> value={draft.trigger} options={TRIGGERS.map(({ value, label }) => ({ value, label }))} onChange={(trigger) => setDraft({ ...draft, trigger })} label="Trigger" />
        </div>
        <label className="field field--inline">
          <input type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} /> Enabled
        </label>
        <h3>Conditions</h3>
        <ConditionGroup node={draft.condition} path={[]} depth={1} choices={choices} onChange={setCondition} />
        <h3>Steps</h3>
        {draft.actions.map((step, index) => (
          <div key={index} className="workflow-step" data-step={index}>
            {step.type === 'run_prompt' ? (
              <>
                <span>Run prompt</span>
                <Select<string>
                  value={step.prompt_id ?? ''}
                  options={withMissing(
                    prompts.map((p) => ({ value: p.id, label: p.name })),
                    step.prompt_id,
                    'missing prompt',
                    read.prompts,
                  )}
                  onChange={(prompt_id) => setStep(index, { ...step, prompt_id })}
                  label="Prompt"
                />
                <span className="meta">{folderName(step.write_to_dir)}</span>
                <button type="button" className="btn" onClick={() => void chooseFolder(index, step)}>
                  Choose folder…
                </button>
                {destinations.length > 0 || step.send_to_integration ? (
                  <Select<string>
                    value={step.send_to_integration ?? ''}
                    options={withMissing(
                      [{ value: '', label: 'Send nowhere' }, ...destinations.map((d) => ({ value: d.id, label: `Send to ${d.name}` }))],
                      step.send_to_integration,
                      'Send to a missing destination',
                      read.destinations,
                    )}
                    onChange={(id) => setStep(index, { ...step, send_to_integration: id || null })}
                    label="Send the result"
                  />
                ) : null}
              </>
            ) : (
              <>
                <span>Send to</span>
                <Select<string>
                  value={step.integration_id ?? ''}
                  options={withMissing(
                    destinations.map((d) => ({ value: d.id, label: d.name })),
                    step.integration_id,
                    'missing destination',
                    read.destinations,
                  )}
                  onChange={(integration_id) => setStep(index, { ...step, integration_id })}
                  label="Destination"
                />
              </>
            )}
            <button type="button" className="btn btn--ghost" onClick={() => setStep(index, null)} aria-label="Remove step">
              ✕
            </button>
          </div>
        ))}
        {stepChoices.length > 0 ? (
          <div className="workflow-editor__add">
            <button type="button" className="btn" aria-expanded={adding} onClick={() => setAdding(!adding)}>
              + step
            </button>
            {adding
              ? stepChoices.map((choice) => (
                  <button key={choice.value} type="button" className="btn btn--ghost" onClick={() => addStep(choice.value)}>
                    {choice.label}
                  </button>
                ))
              : null}
          </div>
        ) : null}
        {blocked ? (
          <p className="page-notice" role="note" style={{ color: 'var(--danger)' }}>
            {blocked}
          </p>
        ) : null}
        <PageError text={error} />
        <div className="workflow-editor__actions">
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={blocked !== null || saving} onClick={() => void save()}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

// What a tag or participant condition is chosen from, and whether each
// list has been read (until then an id is not known to be missing).
interface LeafChoices {
  tags: SelectOption[];
  contacts: SelectOption[];
  tagsRead: boolean;
  contactsRead: boolean;
}

function ConditionGroup({
  node,
  path,
  depth,
  choices,
  onChange,
}: {
  node: ConditionNode;
  path: NodePath;
  depth: number;
  choices: LeafChoices;
  onChange: (path: NodePath, change: (node: ConditionNode) => ConditionNode | null) => void;
}) {
  const children = node.children ?? [];
  const add = (child: ConditionNode) => onChange(path, (n) => ({ ...n, children: [...(n.children ?? []), child] }));
  return (
    <div className="condition-group" data-depth={depth}>
      {/* At the top a lone condition needs no mode; an ANY there keeps its
          select, or an emptied one could not be made ALL again. */}
      {children.length > 1 || path.length > 0 || node.type === 'any' ? (
        <Select<'all' | 'any'>
          value={node.type as 'all' | 'any'}
          options={[
            { value: 'all', label: 'ALL of' },
            { value: 'any', label: 'ANY of' },
          ]}
          onChange={(type) => onChange(path, (n) => ({ ...n, type }))}
          label="Match"
        />
      ) : null}
      {children.map((child, i) =>
        isGroup(child) ? (
          <div key={i} className="condition-group__nested">
            <ConditionGroup node={child} path={[...path, i]} depth={depth + 1} choices={choices} onChange={onChange} />
            <button type="button" className="btn btn--ghost" onClick={() => onChange([...path, i], () => null)} aria-label="Remove group">
              ✕
            </button>
          </div>
        ) : (
          <ConditionLeaf key={i} node={child} choices={choices} onChange={(change) => onChange([...path, i], change)} />
        ),
      )}
      {path.length === 0 && children.length === 0 && node.type === 'all' ? <p className="meta">No conditions = runs for every recording.</p> : null}
      {emptyAnyWarning(node) ? (
        <p className="meta" style={{ color: 'var(--danger)' }}>
          An empty ANY group never matches.
        </p>
      ) : null}
      <div className="condition-group__add">
        <button type="button" className="btn" onClick={() => add(newLeaf('title_contains'))}>
          + condition
        </button>
        {depth < MAX_GROUP_DEPTH ? (
          <button type="button" className="btn" onClick={() => add({ type: 'all', children: [] })}>
            + group
          </button>
        ) : null}
      </div>
    </div>
  );
}

function ConditionLeaf({
  node,
  choices,
  onChange,
}: {
  node: ConditionNode;
  choices: LeafChoices;
  onChange: (change: (node: ConditionNode) => ConditionNode | null) => void;
}) {
  const kind = node.type as 'title_contains' | 'has_tag' | 'has_participant';
  const value = node.needle ?? node.tag_id ?? node.contact_id ?? '';
  const setValue = (text: string) =>
    onChange((n) => (n.type === 'has_tag' ? { ...n, tag_id: text } : n.type === 'has_participant' ? { ...n, contact_id: text } : { ...n, needle: text }));
  return (
    <div className="condition-leaf">
      <Select<typeof kind> value={kind} options={LEAF_KINDS} onChange={(k) => onChange(() => newLeaf(k))} label="Condition" />
      {kind === 'has_tag' ? (
        <Select<string>
          value={value}
          options={withMissing([{ value: '', label: 'Choose a tag…' }, ...choices.tags], value, 'missing tag', choices.tagsRead)}
          onChange={setValue}
          label="Condition value"
        />
      ) : kind === 'has_participant' ? (
        <Select<string>
          value={value}
          options={withMissing([{ value: '', label: 'Choose a person…' }, ...choices.contacts], value, 'missing contact', choices.contactsRead)}
          onChange={setValue}
          label="Condition value"
        />
      ) : (
        <input type="text" value={value} aria-label="Condition value" placeholder="text" onChange={(e) => setValue(e.target.value)} />
      )}
      <button type="button" className="btn btn--ghost" onClick={() => onChange(() => null)} aria-label="Remove condition">
        ✕
      </button>
    </div>
  );
}
