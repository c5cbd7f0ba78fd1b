// A case that runs out of time fails alone: what it leaves running cannot
// take React's act() from the cases after it (test/caseActs.ts).
import { act, render, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { describe, expect, it } from 'vitest';

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Draws "waiting", then "drawn" from an effect's timer: an update React
// schedules outside any act.
function Later() {
  const [text, setText] = useState('waiting');
  useEffect(() => {
    const timer = setTimeout(() => setText('drawn'), 10);
    return () => clearTimeout(timer);
  }, []);
  return <p>{text}</p>;
}

// The next case's own act outlasts the late act before it, and its screen
// is drawn once that late act is over.
async function drawsAfterALongAct() {
  await act(() => sleep(400));
  await sleep(200);
  render(<Later />);
  expect(await screen.findByText('drawn')).toBeTruthy();
}

describe('a case past its time limit', () => {
  it.fails(
    'is failed while an act it opened still waits',
    async () => {
      await act(() => sleep(300));
    },
    50,
  );
  it('leaves the next case its acts and its updates', drawsAfterALongAct);

  it.fails(
    'is failed before it starts another act',
    async () => {
      await sleep(300);
      await act(() => sleep(200));
    },
    50,
  );
  it('leaves the next case its acts and its updates, too', drawsAfterALongAct);
});
