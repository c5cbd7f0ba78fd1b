// Toasts that follow workflow runs.
import type { WorkflowRun } from '../bridge/types';
import { showToast, type Toast } from '../elements/toasts';
import { setRoute } from '../app/route';

export function workflowToast(run: WorkflowRun): Toast {
  const id = `workflow:${run.run_id}`;
  const title = run.workflow_name;
  const toHistory = () => setRoute({ name: 'history' });
  if (run.status === 'running') {
    const index = run.step_index ?? 0;
    const count = run.step_count ?? 0;
    return {
      id,
      severity: 'working',
      title,
      body: run.step_label ? `step ${index + 1} of ${count}: ${run.step_label}` : 'starting…',
      progress: count > 0 ? index / count : undefined,
    };
  }
  if (run.status === 'ok') return { id, severity: 'done', title, body: 'Workflow completed.', autoDismissMs: 8000, onClick: toHistory };
  if (run.status === 'partial') return { id, severity: 'warning', title, body: 'Finished with some failed steps — click for History.', onClick: toHistory };
  return { id, severity: 'error', title, body: 'Workflow failed — click for History.', onClick: toHistory };
}

export function onWorkflowRun(run: WorkflowRun): void {
  showToast(workflowToast(run));
}

// A queue that no longer read was set aside; its runs will not be carried out.
export function queueDamagedToast(file: string): Toast {
  return {
    id: `workflow-queue:${file}`,
    severity: 'error',
    title: 'Workflows',
    body: `The workflow queue was damaged and set aside as ${file}. Runs waiting in it were not carried out.`,
  };
}

export function onQueueDamaged(payload: { file: string }): void {
  showToast(queueDamagedToast(payload.file));
}
