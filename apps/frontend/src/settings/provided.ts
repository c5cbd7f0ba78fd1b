// Puts the settings sections into the frame's places.
import { ABOUT_SECTION, AboutSection } from './AboutSection';
import { CALENDARS_SECTION, CalendarsSection } from './CalendarsSection';
import { INTEGRATIONS_SECTION, IntegrationsSection } from './IntegrationsSection';
import { MCP_SECTION, McpSection } from './McpSection';
import { MOBILE_SYNC_SECTION, MobileSyncSection } from './MobileSyncSection';
import { PROFILE_SECTION, ProfileSection } from './ProfileSection';
import { PROMPTS_SECTION, PromptsSection } from './PromptsSection';
import { PROVIDERS_SECTION, ProvidersSection } from './ProvidersSection';
import { RECORDINGS_SECTION, RecordingsSection } from './RecordingsSection';
import { settingsSections } from './SettingsPage';
import { STORAGE_SECTION, StorageSection } from './StorageSection';
import { TAGS_SECTION, TagsSection } from './TagsSection';
import { VOICEPRINTS_SECTION, VoiceprintsSection } from './VoiceprintsSection';

export function fillSettingsSections(): void {
  settingsSections.Recordings = { view: RecordingsSection, needs: RECORDINGS_SECTION };
  settingsSections.Storage = { view: StorageSection, needs: STORAGE_SECTION };
  settingsSections.Voiceprints = { view: VoiceprintsSection, needs: VOICEPRINTS_SECTION };
  settingsSections.Profile = { view: ProfileSection, needs: PROFILE_SECTION };
  settingsSections.About = { view: AboutSection, needs: ABOUT_SECTION };
  settingsSections.Providers = { view: ProvidersSection, needs: PROVIDERS_SECTION };
  settingsSections.Tags = { view: TagsSection, needs: TAGS_SECTION };
  settingsSections.Prompts = { view: PromptsSection, needs: PROMPTS_SECTION };
  settingsSections.Calendars = { view: CalendarsSection, needs: CALENDARS_SECTION };
  settingsSections.Integrations = { view: IntegrationsSection, needs: INTEGRATIONS_SECTION };
  settingsSections.MCP = { view: McpSection, needs: MCP_SECTION };
  settingsSections['Mobile Sync'] = { view: MobileSyncSection, needs: MOBILE_SYNC_SECTION };
}
