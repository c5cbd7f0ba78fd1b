// The Search page as it shows once the core answers questions (the gallery
// pretends it has their row, test/gallery/rows.mjs), for the browser
// harness's checks and figures of a streamed answer.
import { SearchScreen } from '../../src/search/SearchScreen';

export function SearchPreview() {
  const nothing = () => {};
  return (
    <div className="app">
      <nav className="rail" aria-hidden="true" />
      <main className="main">
        <div className="main__body" data-route="search">
          <SearchScreen
            route={{ name: 'search' }}
            onOpenSession={nothing}
            onStartRecording={nothing}
            onGoToProviders={nothing}
            onEnterRecoveryKey={nothing}
            onProcessingStarted={nothing}
            onDiscarded={nothing}
          />
        </div>
      </main>
    </div>
  );
}
