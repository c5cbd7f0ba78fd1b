// The window's content until the screens land: the frame's shared hosts,
// the brand and the build stamp.
import { ConfirmHost } from '../elements/Confirm';
import { FindBar } from '../elements/FindBar';
import { ToastStack } from '../elements/ToastStack';
import { BuildStamp } from './BuildStamp';

export function App() {
  return (
    <div className="app">
      <nav className="rail">
        <div className="brand-bar">
          <span className="brand-mark" aria-hidden="true" />
          <span className="brand-wordmark">
            <span className="wm-name">Tamsu</span>
          </span>
        </div>
      </nav>
      <main className="main">
        <div className="main__body">
          <FindBar />
        </div>
      </main>
      <ToastStack />
      <ConfirmHost />
      <BuildStamp />
    </div>
  );
}
