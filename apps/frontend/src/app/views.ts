// Puts the recording flow's views into the frame's places.
import { MiniBar } from '../mini/MiniBar';
import { ReminderWindow } from '../mini/ReminderWindow';
import { RECORD_SCREEN, RecordScreen } from '../record/RecordScreen';
import { RECORDINGS_SECTION, RecordingsSection } from '../settings/RecordingsSection';
import { PROMPTS_SECTION, PromptsSection } from '../settings/PromptsSection';
import { settingsSections } from '../settings/SettingsPage';
import { TAGS_SECTION, TagsSection } from '../settings/TagsSection';
import { runSessionJob } from '../status/jobs';
import { followSession } from '../status/sessionStatus';
import { Wizard } from '../wizard/Wizard';
import { LIBRARY_SCREEN, LibraryScreen } from '../library/LibraryScreen';
import { SEARCH_SCREEN, SearchScreen } from '../search/SearchScreen';
import { ANALYZER_SCREEN, AnalyzerScreen } from '../analyzer/AnalyzerScreen';
import { fillSlots, slots } from './slots';

export function fillViews(): void {
  fillSlots({
    MiniBar,
    ReminderWindow,
    Wizard,
    screens: {
      ...slots.screens,
      recording: { view: RecordScreen, needs: RECORD_SCREEN },
      library: { view: LibraryScreen, needs: LIBRARY_SCREEN },
      search: { view: SearchScreen, needs: SEARCH_SCREEN },
      analyzer: { view: AnalyzerScreen, needs: ANALYZER_SCREEN },
    },
    startCascadeJob: (sessionId, title) => {
      followSession(sessionId, title);
      void runSessionJob(sessionId, 'cascade');
    },
  });
  settingsSections.Recordings = { view: RecordingsSection, needs: RECORDINGS_SECTION };
  settingsSections.Tags = { view: TagsSection, needs: TAGS_SECTION };
  settingsSections.Prompts = { view: PromptsSection, needs: PROMPTS_SECTION };
}
