// Puts the recording flow's views into the frame's places.
import { MiniBar } from '../mini/MiniBar';
import { ReminderWindow } from '../mini/ReminderWindow';
import { RECORD_SCREEN, RecordScreen } from '../record/RecordScreen';
import { fillSettingsSections } from '../settings/provided';
import { runSessionJob } from '../status/jobs';
import { followSession } from '../status/sessionStatus';
import { Wizard } from '../wizard/Wizard';
import { LIBRARY_SCREEN, LibraryScreen } from '../library/LibraryScreen';
import { SEARCH_SCREEN, SearchScreen } from '../search/SearchScreen';
import { ANALYZER_SCREEN, AnalyzerScreen } from '../analyzer/AnalyzerScreen';
import { CALENDAR_SCREEN, CalendarScreen } from '../calendar/CalendarScreen';
import { HISTORY_SCREEN, HistoryScreen } from '../history/HistoryScreen';
import { WORKFLOWS_SCREEN, WorkflowsScreen } from '../workflows/WorkflowsScreen';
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
      calendar: { view: CalendarScreen, needs: CALENDAR_SCREEN },
      history: { view: HistoryScreen, needs: HISTORY_SCREEN },
      workflows: { view: WorkflowsScreen, needs: WORKFLOWS_SCREEN },
    },
    startCascadeJob: (sessionId, title) => {
      followSession(sessionId, title);
      void runSessionJob(sessionId, 'cascade');
    },
  });
  fillSettingsSections();
}
