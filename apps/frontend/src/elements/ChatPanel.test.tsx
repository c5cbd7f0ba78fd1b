import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type CallContext } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { CallChat, LiveChatSendRequest } from '../bridge/contract.gen';
import { joinFinal, type Entry, type Line } from '../live/transcriptStore';
import { transcriptTail } from './ChatPanel';


// The chat panel as it is once the core has its rows.
const install = (commands: Parameters<typeof installFakeCore>[0]) => installFakeCore(commands, { landed: ['live_chat_load', 'live_chat_send_stream'] });

afterEach(() => removeFakeCore());

async function renderPanel(live: boolean) {
  vi.resetModules();
  const { ChatPanel } = await import('./ChatPanel');
  const { liveTranscript } = await import('../live/transcriptStore');
  const told = vi.fn();
  render(<ChatPanel sessionId="tamsu-5" live={live} onHasMessages={told} />);
  await act(() => settle(10));
  return { told, liveTranscript };
}

describe('transcript tail', () => {
  it('takes final lines after the cursor as "Me:" and "Others:" lines', () => {
    const finals: Entry[] = [
      { track: 'mic', text: 'old', start_ms: 0, end_ms: 1000, isInterim: false },
      { marker: 'pause', at: '00:00:02' },
      { track: 'system', text: '  Hello  ', start_ms: 1000, end_ms: 3000, isInterim: false },
      { track: 'mic', text: '   ', start_ms: 3000, end_ms: 9000, isInterim: false },
      { track: 'mic', text: 'Hi.', start_ms: 3000, end_ms: 4000, isInterim: false },
    ];
    expect(transcriptTail(finals, 1000)).toEqual({ tail: 'Others: Hello\nMe: Hi.', endMs: 4000 });
    expect(transcriptTail([], 700)).toEqual({ tail: '', endMs: 700 });
  });

  it('a line that a later part joined after it was sent gives only the new part', () => {
    const said = (text: string, start_ms: number, end_ms: number): Line => ({ track: 'mic', text, start_ms, end_ms, isInterim: false });
    const joined = joinFinal(joinFinal([], said('We ship Friday.', 0, 2000), []), said('Dana owns it.', 2500, 3500), []);
    expect(joined).toHaveLength(1);
    expect(transcriptTail(joined, 2000)).toEqual({ tail: 'Me: Dana owns it.', endMs: 3500 });
    expect(transcriptTail(joined, 0)).toEqual({ tail: 'Me: We ship Friday. Dana owns it.', endMs: 3500 });
    expect(transcriptTail(joined, 3500)).toEqual({ tail: '', endMs: 3500 });
  });
});

describe('chat panel', () => {
  it('streams the reply, then takes the saved thread', async () => {
    const core = install({
      live_chat_load: () => ({ messages: [], transcript_cursor_ms: 0 }),
      live_chat_send_stream: async (args: { req: { user_text: string } }, ctx: CallContext) => {
        const send = ctx.channel('onToken');
        await send('The plan ');
        await send('is **ready**.');
        return {
          chat: {
            messages: [
              { role: 'user', content: args.req.user_text },
              { role: 'assistant', content: 'The plan is **ready**.' },
            ],
            transcript_cursor_ms: 4000,
          },
        };
      },
    });
    const { told, liveTranscript } = await renderPanel(true);
    expect(told).toHaveBeenLastCalledWith(false);
    liveTranscript.reset('tamsu-5');
    liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'system', kind: { type: 'final', text: 'We ship Friday.', start_ms: 0, end_ms: 4000 } });
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), '  When do we ship?  {Enter}');
    await act(() => settle(20));
    const call = core.calls.find((c) => c.command === 'live_chat_send_stream');
    expect(call?.args.req).toEqual({
      session_id: 'tamsu-5',
      user_text: 'When do we ship?',
      transcript_tail: 'Others: We ship Friday.',
      tail_end_ms: 4000,
      mic_end_ms: 0,
      system_end_ms: 4000,
    });
    expect(call?.args.onToken).toMatch(/^__CHANNEL__:\d+$/);
    expect(document.querySelector('.chat-bubble:not(.chat-bubble--me) strong')?.textContent).toBe('ready');
    expect(told).toHaveBeenLastCalledWith(true);
  });

  it('a line of one track that turns final after a later line of the other was sent goes with the next message', async () => {
    const core = install({
      live_chat_load: () => ({ messages: [], transcript_cursor_ms: 0 }),
      live_chat_send_stream: (args: { req: { user_text: string; tail_end_ms: number } }) => ({
        reply: 'Noted.',
        chat: {
          messages: [
            { role: 'user', content: args.req.user_text },
            { role: 'assistant', content: 'Noted.' },
          ],
          transcript_cursor_ms: args.req.tail_end_ms,
        },
      }),
    });
    const { liveTranscript } = await renderPanel(true);
    liveTranscript.reset('tamsu-5');
    liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'system', kind: { type: 'final', text: 'Budget is frozen.', start_ms: 5000, end_ms: 6000 } });
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Budget?{Enter}');
    await act(() => settle(20));
    // The microphone's words before it, transcribed later.
    liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'mic', kind: { type: 'final', text: 'Can we hire?', start_ms: 3000, end_ms: 5000 } });
    liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'system', kind: { type: 'final', text: 'No.', start_ms: 7000, end_ms: 8000 } });
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Hiring?{Enter}');
    await act(() => settle(20));
    const sends = core.calls.filter((c) => c.command === 'live_chat_send_stream').map((c) => c.args.req);
    expect(sends.map((r) => [r.transcript_tail, r.tail_end_ms])).toEqual([
      ['Others: Budget is frozen.', 6000],
      ['Me: Can we hire?\nOthers: No.', 8000],
    ]);
  });

  it('a window loaded again resumes each track where its lines were sent', async () => {
    // The chat as the core keeps it: each cursor raised to the larger.
    let stored: CallChat = { messages: [], transcript_cursor_ms: 0, transcript_seeded: false };
    const raise = (was: number | undefined, sent: number | undefined) => (sent === undefined ? was : Math.max(was ?? 0, sent));
    const core = install({
      live_chat_load: () => stored,
      live_chat_send_stream: ({ req }: { req: LiveChatSendRequest }) => {
        stored = {
          messages: [...stored.messages, { role: 'user', content: req.user_text, ts: 1 }, { role: 'assistant', content: 'Noted.', ts: 2 }],
          transcript_cursor_ms: Math.max(stored.transcript_cursor_ms, req.tail_end_ms ?? 0),
          transcript_seeded: false,
          mic_cursor_ms: raise(stored.mic_cursor_ms, req.mic_end_ms),
          system_cursor_ms: raise(stored.system_cursor_ms, req.system_end_ms),
        };
        return { reply: 'Noted.', chat: stored };
      },
    });
    const first = await renderPanel(true);
    first.liveTranscript.reset('tamsu-5');
    first.liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'system', kind: { type: 'final', text: 'Budget is frozen.', start_ms: 5000, end_ms: 6000 } });
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Budget?{Enter}');
    await act(() => settle(20));
    // The window is loaded again while the meeting goes on; the microphone's
    // words from before the last message are transcribed after it.
    cleanup();
    const again = await renderPanel(true);
    again.liveTranscript.reset('tamsu-5');
    again.liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'mic', kind: { type: 'final', text: 'Can we hire?', start_ms: 3000, end_ms: 5000 } });
    again.liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'system', kind: { type: 'final', text: 'No.', start_ms: 7000, end_ms: 8000 } });
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Hiring?{Enter}');
    await act(() => settle(20));
    const sends = core.calls.filter((c) => c.command === 'live_chat_send_stream').map((c) => c.args.req);
    expect(sends.map((r) => [r.transcript_tail, r.tail_end_ms, r.mic_end_ms, r.system_end_ms])).toEqual([
      ['Others: Budget is frozen.', 6000, 0, 6000],
      ['Me: Can we hire?\nOthers: No.', 8000, 5000, 8000],
    ]);
  });

  it('a page loaded again sends the lines made final before the load that the chat was not given', async () => {
    const core = install({
      live_chat_load: () => ({ messages: [], transcript_cursor_ms: 6000, transcript_seeded: false, mic_cursor_ms: 0, system_cursor_ms: 6000 }),
      // As filed: every final line of the meeting so far, the one the
      // store heard again since the load among them.
      read_live_transcript: () => [
        { track: 'system', text: 'Budget is frozen.', start_ms: 5000, end_ms: 6000 },
        { track: 'mic', text: 'Can we hire?', start_ms: 3000, end_ms: 5000 },
        { track: 'system', text: 'Maybe in spring.', start_ms: 6200, end_ms: 6800 },
        { track: 'system', text: 'No.', start_ms: 7000, end_ms: 8000 },
      ],
      live_chat_send_stream: ({ req }: { req: LiveChatSendRequest }) => ({
        reply: 'Noted.',
        chat: { messages: [], transcript_cursor_ms: req.tail_end_ms ?? 0, transcript_seeded: false },
      }),
    });
    const { liveTranscript } = await renderPanel(true);
    liveTranscript.reset('tamsu-5');
    liveTranscript.onSegment({ session_id: 'tamsu-5', track: 'system', kind: { type: 'final', text: 'No.', start_ms: 7000, end_ms: 8000 } });
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Hiring?{Enter}');
    await act(() => settle(20));
    const sent = core.calls.find((c) => c.command === 'live_chat_send_stream')?.args.req;
    expect([sent?.transcript_tail, sent?.tail_end_ms, sent?.mic_end_ms, sent?.system_end_ms]).toEqual([
      'Me: Can we hire?\nOthers: Maybe in spring.\nOthers: No.',
      8000,
      5000,
      8000,
    ]);
  });

  it('once the store holds each track from before its cursor, a message does not read the filed transcript', async () => {
    const filed = [
      { track: 'mic', text: 'Hello all.', start_ms: 0, end_ms: 1000 },
      { track: 'system', text: 'Hi.', start_ms: 1000, end_ms: 2000 },
      { track: 'mic', text: 'Can we hire?', start_ms: 3000, end_ms: 5000 },
      { track: 'system', text: 'No.', start_ms: 5000, end_ms: 6000 },
    ];
    let read = filed.slice(0, 2);
    const core = install({
      live_chat_load: () => ({ messages: [], transcript_cursor_ms: 0, transcript_seeded: false }),
      read_live_transcript: () => read,
      live_chat_send_stream: ({ req }: { req: LiveChatSendRequest }) => ({
        reply: 'Noted.',
        chat: {
          messages: [],
          transcript_cursor_ms: req.tail_end_ms ?? 0,
          transcript_seeded: false,
          mic_cursor_ms: req.mic_end_ms,
          system_cursor_ms: req.system_end_ms,
        },
      }),
    });
    const { liveTranscript } = await renderPanel(true);
    liveTranscript.reset('tamsu-5');
    for (const line of filed.slice(0, 2)) {
      liveTranscript.onSegment({ session_id: 'tamsu-5', track: line.track as 'mic' | 'system', kind: { type: 'final', ...line } });
    }
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Hi?{Enter}');
    await act(() => settle(20));
    read = filed;
    for (const line of filed.slice(2)) {
      liveTranscript.onSegment({ session_id: 'tamsu-5', track: line.track as 'mic' | 'system', kind: { type: 'final', ...line } });
    }
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Hiring?{Enter}');
    await act(() => settle(20));
    const sends = core.calls.filter((c) => c.command === 'live_chat_send_stream').map((c) => c.args.req);
    expect(sends.map((r) => [r.transcript_tail, r.mic_end_ms, r.system_end_ms])).toEqual([
      ['Me: Hello all.\nOthers: Hi.', 1000, 2000],
      ['Me: Can we hire?\nOthers: No.', 5000, 6000],
    ]);
    expect(core.calls.filter((c) => c.command === 'read_live_transcript')).toHaveLength(1);
  });

  it('a failed send takes both messages back and restores the typed text', async () => {
    install({
      live_chat_load: () => ({ messages: [{ role: 'assistant', content: 'Earlier answer' }], transcript_cursor_ms: 0 }),
      live_chat_send_stream: async (_args: unknown, ctx: CallContext) => {
        await ctx.channel('onToken')('partial');
        throw appError('TAMSU-E030', 'The AI provider is not reachable.', 'http: refused');
      },
    });
    const { told } = await renderPanel(false);
    expect(told).toHaveBeenLastCalledWith(true);
    const field = screen.getByLabelText('Ask about this meeting') as HTMLTextAreaElement;
    await userEvent.type(field, 'Summary?');
    await userEvent.click(screen.getByRole('button', { name: 'Send' }));
    await act(() => settle(20));
    expect(screen.getByText('The AI provider is not reachable. (TAMSU-E030)')).toBeTruthy();
    expect(field.value).toBe('Summary?');
    expect(screen.queryByText('partial')).toBeNull();
    expect(document.querySelectorAll('.chat-bubble')).toHaveLength(1);
  });

  it('a blank text sends nothing; a failed load leaves the thread empty', async () => {
    const core = install({ live_chat_load: () => { throw appError('TAMSU-E001', 'x', 'x'); } });
    await renderPanel(false);
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), '   {Enter}');
    expect(core.calls.some((c) => c.command === 'live_chat_send_stream')).toBe(false);
    expect(document.querySelectorAll('.chat-bubble')).toHaveLength(0);
  });

  it('a chat file that cannot be read says so instead of showing an empty thread', async () => {
    install({ live_chat_load: () => { throw appError('TAMSU-E014', 'parse call-chat: EOF while parsing', 'config: parse call-chat: EOF while parsing', 'Config'); } });
    await renderPanel(false);
    expect(
      screen.getByText(
        "This meeting's chat could not be read: its file is damaged. Delete the chat from the Action menu to start it again.",
      ),
    ).toBeTruthy();
  });

  it('a slow load of the thread never replaces the thread a send answered with after it', async () => {
    const earlier = { role: 'assistant', content: 'Earlier answer' };
    const held: (() => void)[] = [];
    install({
      live_chat_load: () => new Promise((resolve) => held.push(() => resolve({ messages: [earlier], transcript_cursor_ms: 0 }))),
      live_chat_send_stream: async (args: { req: { user_text: string } }) => ({
        chat: {
          messages: [earlier, { role: 'user', content: args.req.user_text }, { role: 'assistant', content: 'Here it is.' }],
          transcript_cursor_ms: 0,
        },
      }),
    });
    await renderPanel(false);
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Summary?{Enter}');
    await act(() => settle(20));
    expect(document.querySelectorAll('.chat-bubble')).toHaveLength(3);
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect([...document.querySelectorAll('.chat-bubble')].map((b) => b.textContent)).toEqual(['Earlier answer', 'Summary?', 'Here it is.']);
  });

  // The chat tab left and opened again, or another meeting opened and this
  // one again, while a reply comes: the panel shown then follows the send
  // the first one started, to its saved thread or to its failure.
  describe('a send that outlives the panel that started it', () => {
    const bubbles = () => [...document.querySelectorAll('.chat-bubble')].map((b) => b.textContent);
    const field = () => screen.getByLabelText('Ask about this meeting') as HTMLTextAreaElement;

    async function sendThenLeave(ending: (send: (fragment: string) => Promise<void>, text: string) => Promise<unknown>) {
      const gates: (() => void)[] = [];
      const gate = () => new Promise<void>((open) => gates.push(open));
      const core = install({
        live_chat_load: () => ({ messages: [{ role: 'assistant', content: 'Earlier answer' }], transcript_cursor_ms: 0 }),
        live_chat_send_stream: async (args: { req: { session_id: string; user_text: string } }, ctx: CallContext) => {
          await gate();
          const send = ctx.channel('onToken');
          await send('We ship ');
          await gate();
          return ending(send, args.req.user_text);
        },
      });
      vi.resetModules();
      const { ChatPanel } = await import('./ChatPanel');
      const first = render(<ChatPanel sessionId="tamsu-5" live={false} />);
      await act(() => settle(10));
      await userEvent.type(field(), 'When do we ship?{Enter}');
      await act(() => settle(10));
      first.unmount();
      // Another meeting's chat shows none of it and sends at once.
      const other = render(<ChatPanel sessionId="tamsu-6" live={false} />);
      await act(() => settle(10));
      expect(bubbles()).toEqual(['Earlier answer']);
      expect(screen.queryByText('Thinking…')).toBeNull();
      expect(field().disabled).toBe(false);
      other.unmount();
      render(<ChatPanel sessionId="tamsu-5" live={false} />);
      await act(() => settle(10));
      expect(bubbles()).toEqual(['Earlier answer', 'When do we ship?']);
      expect(screen.getByText('Thinking…')).toBeTruthy();
      expect(field().disabled).toBe(true);
      await act(async () => {
        gates.shift()?.();
        await settle(20);
      });
      expect(bubbles()).toEqual(['Earlier answer', 'When do we ship?', 'We ship ']);
      await act(async () => {
        gates.shift()?.();
        await settle(20);
      });
      expect(core.calls.filter((c) => c.command === 'live_chat_send_stream')).toHaveLength(1);
    }

    it('shows the reply as it streams and the saved thread once it ends', async () => {
      await sendThenLeave(async (send, text) => {
        await send('Friday.');
        return {
          chat: {
            messages: [
              { role: 'assistant', content: 'Earlier answer' },
              { role: 'user', content: text },
              { role: 'assistant', content: 'We ship Friday.' },
            ],
            transcript_cursor_ms: 0,
          },
        };
      });
      expect(bubbles()).toEqual(['Earlier answer', 'When do we ship?', 'We ship Friday.']);
      expect(screen.queryByText('Thinking…')).toBeNull();
      expect(field().disabled).toBe(false);
    });

    it('under a chat deleted meanwhile, shows the question alone and then the thread the core kept', async () => {
      let stored = [{ role: 'assistant', content: 'Earlier answer' }];
      let answer: () => void = () => {};
      install({
        live_chat_load: () => ({ messages: stored, transcript_cursor_ms: 0 }),
        live_chat_send_stream: () => new Promise((resolve) => (answer = () => resolve({ chat: { messages: stored, transcript_cursor_ms: 0 } }))),
      });
      vi.resetModules();
      const { ChatPanel } = await import('./ChatPanel');
      const first = render(<ChatPanel sessionId="tamsu-5" live={false} />);
      await act(() => settle(10));
      await userEvent.type(field(), 'When do we ship?{Enter}');
      await act(() => settle(10));
      first.unmount();
      stored = [];
      render(<ChatPanel sessionId="tamsu-5" live={false} />);
      await act(() => settle(10));
      expect(bubbles()).toEqual(['When do we ship?']);
      await act(async () => {
        answer();
        await settle(20);
      });
      expect(bubbles()).toEqual([]);
      expect(field().disabled).toBe(false);
    });

    it('takes both messages back on a failure and puts the text back in its field', async () => {
      await sendThenLeave(async () => {
        throw appError('TAMSU-E030', 'The AI provider is not reachable.', 'http: refused');
      });
      expect(bubbles()).toEqual(['Earlier answer']);
      expect(screen.getByText('The AI provider is not reachable. (TAMSU-E030)')).toBeTruthy();
      expect(field().value).toBe('When do we ship?');
      expect(field().disabled).toBe(false);
    });
  });

  it('a load answered while a failed send ran is the thread the failure leaves', async () => {
    const held: (() => void)[] = [];
    let fail: () => void = () => {};
    install({
      live_chat_load: () =>
        new Promise((resolve) => held.push(() => resolve({ messages: [{ role: 'assistant', content: 'Earlier answer' }], transcript_cursor_ms: 0 }))),
      live_chat_send_stream: () => new Promise((_resolve, reject) => (fail = () => reject(appError('TAMSU-E030', 'The AI provider is not reachable.', 'http: refused')))),
    });
    await renderPanel(false);
    await userEvent.type(screen.getByLabelText('Ask about this meeting'), 'Summary?{Enter}');
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect([...document.querySelectorAll('.chat-bubble')].map((b) => b.textContent)).toEqual(['Summary?']);
    await act(async () => {
      fail();
      await settle(20);
    });
    expect([...document.querySelectorAll('.chat-bubble')].map((b) => b.textContent)).toEqual(['Earlier answer']);
    expect((screen.getByLabelText('Ask about this meeting') as HTMLTextAreaElement).value).toBe('Summary?');
  });
});
