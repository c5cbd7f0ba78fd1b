import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeCore, removeFakeCore } from '../../test/fake-core/inProcess';
import { Entry } from './Entry';
import { fillSlots, slots } from './slots';

afterEach(() => {
  removeFakeCore();
});

describe('the views of the small windows', () => {
  it('mount what fills their slots, with the build stamp', async () => {
    installFakeCore({}, 'mini');
    const before = { ...slots };
    fillSlots({ MiniBar: () => <div>mini bar</div>, ReminderWindow: () => <div>reminder card</div> });
    try {
      const mini = render(<Entry view="mini" />);
      expect(screen.getByText('mini bar')).toBeTruthy();
      expect(await screen.findByTestId('build-stamp')).toBeTruthy();
      mini.unmount();
      render(<Entry view="reminder" />);
      expect(screen.getByText('reminder card')).toBeTruthy();
      expect(screen.queryByText('mini bar')).toBeNull();
    } finally {
      fillSlots(before);
    }
  });
});
