// Settings → MCP: the local server that lets assistants on this computer
// read the library. The token never appears in the page's text: the
// command is shown masked and copied whole.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { McpStatus } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { copyText } from '../bridge/shell';
import { saveMachineSettings, useMachineSettings } from '../bridge/stores';
import { Group, Row, Switch } from './layout';
import { applyErrorText, LOCKED_NOTE, maskedCommand, PORT_RULE, portInUse, readPortEntry, statusLine } from './mcp';
import { runWhileShown, useMounted } from '../elements/mounted';

export const MCP_SECTION = needs('settings: MCP', [
  'mcp_status',
  'mcp_apply',
  'mcp_regenerate_token',
  'mcp_port_available',
  'update_machine_settings',
]);

const DEFAULT_PORT = 32479;

export function McpSection() {
  const machine = useMachineSettings();
  const enabled = machine?.mcp_enabled === true;
  const allowWrite = machine?.mcp_allow_write === true;
  const storedPort = typeof machine?.mcp_port === 'number' ? machine.mcp_port : DEFAULT_PORT;
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [portText, setPortText] = useState(String(storedPort));
  const [copied, setCopied] = useState(false);
  const live = useMounted();

  // The first reading answers slowly at times: a state shown since (the
  // switch's, the port's or the new token's) is newer and stays.
  const statusSeq = useRef(0);
  const showStatus = (next: McpStatus) => {
    statusSeq.current += 1;
    setStatus(next);
  };
  useEffect(() => {
    const asked = ++statusSeq.current;
    const current = () => live.current && asked === statusSeq.current;
    api.mcpStatus().then(
      (s) => current() && setStatus(s),
      (e) => current() && setError(errorText(e)),
    );
  }, []);
  // Another window's change of the port resets the field.
  useEffect(() => {
    setPortText(String(storedPort));
  }, [storedPort]);

  const run = (work: () => Promise<void>) => runWhileShown(live, setBusy, setError, work);

  // A command that restarts the server (to the saved settings, or with a
  // new token) and answers its status. A restart that fails leaves the
  // server, and a token already saved, as they are now, not as the last
  // reading showed them: the status is read again, and the failure shown
  // under the switch.
  const restart = async (command: () => Promise<McpStatus>) => {
    try {
      const restarted = await command();
      if (live.current) showStatus(restarted);
    } catch (e) {
      const now = await api.mcpStatus().catch(() => null);
      if (!live.current) return;
      if (now) showStatus(now);
      setError(applyErrorText(e));
    }
  };
  const apply = () => restart(() => api.mcpApply());

  const toggle = (next: boolean) =>
    run(async () => {
      setError(null);
      await saveMachineSettings({ mcp_enabled: next });
      await apply();
    });

  const commitPort = () => {
    const entry = readPortEntry(portText, storedPort);
    if (entry.kind === 'invalid') {
      setError(PORT_RULE);
      setPortText(String(storedPort));
      return;
    }
    if (entry.kind === 'same') {
      setError(null);
      return;
    }
    void run(async () => {
      setError(null);
      try {
        const free = await api.mcpPortAvailable(entry.port);
        if (!free) {
          setError(portInUse(entry.port));
          setPortText(String(storedPort));
          return;
        }
        await saveMachineSettings({ mcp_port: entry.port });
        if (enabled) await apply();
      } catch (e) {
        setPortText(String(storedPort));
        throw e;
      }
    });
  };

  const regenerate = () =>
    run(async () => {
      setError(null);
      await restart(() => api.mcpRegenerateToken());
    });

  const copy = () => {
    if (!status) return;
    copyText(status.claude_command).then(
      () => {
        setCopied(true);
        setTimeout(() => live.current && setCopied(false), 1500);
      },
      (e) => setError(errorText(e)),
    );
  };

  const command = status?.claude_command ?? '';
  return (
    <Group title="MCP server">
      <p className="set-group__hint">
        Lets MCP clients on this computer (Claude Code, Claude Desktop) read your meeting library: list sessions, fetch transcripts and
        summaries, semantic search. {allowWrite ? 'With write access on, they can also import meetings as text.' : 'Read-only.'}{' '}
        Loopback-only — never reachable from the network. Queries are refused while the vault is locked.
      </p>
      <Row label="Local MCP server">
        <label className="switch-field">
          <Switch label="Enable the local MCP server" checked={enabled} disabled={busy} onChange={(next) => void toggle(next)} />
          <span>Enable</span>
        </label>
        {error ? (
          <p className="set-row__help meta--danger" role="alert">
            {error}
          </p>
        ) : null}
      </Row>
      <Row
        label="Port"
        help="Loopback port for the MCP server (default 32479). Change it if another app already uses this one — the new port is checked for availability before it's saved."
      >
        <input
          type="number"
          aria-label="Port"
          min={1024}
          max={65535}
          value={portText}
          disabled={busy}
          onChange={(e) => setPortText(e.target.value)}
          onBlur={commitPort}
          onKeyDown={(e) => {
            if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
          }}
        />
      </Row>
      {enabled && status ? (
        <>
          <Row label="Status">
            <span data-testid="mcp-status">{statusLine(status.running, status.endpoint)}</span>
          </Row>
          {command === '' ? (
            <p className="set-group__hint">{LOCKED_NOTE}</p>
          ) : (
            <Row label="Connect Claude Code" stack>
              <pre className="command-block">{maskedCommand(command, status.token)}</pre>
              <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
                <button type="button" className="btn" onClick={copy}>
                  {copied ? 'Copied ✓' : 'Copy command'}
                </button>
                <button type="button" className="btn" disabled={busy} onClick={() => void regenerate()}>
                  Regenerate token
                </button>
              </div>
              <p className="set-group__hint">
                The command embeds a secret token — treat it like a password. Regenerating invalidates previously configured clients.
              </p>
            </Row>
          )}
          <Row label="Write access">
            <label className="switch-field">
              <Switch
                label="Allow importing meetings"
                checked={allowWrite}
                disabled={busy}
                onChange={(next) => void saveMachineSettings({ mcp_allow_write: next }).catch((e) => setError(errorText(e)))}
              />
              <span>Allow importing meetings (text only)</span>
            </label>
            <p className="set-group__hint">
              Adds an <code>import_session</code> tool so a client can create new sessions from transcript / summary / notes text. Create-only
              — it never overwrites or deletes. Leave off if you only want read access.
            </p>
          </Row>
        </>
      ) : null}
    </Group>
  );
}
