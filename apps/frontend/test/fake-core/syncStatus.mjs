// The core's `sync_status` of a computer with no phone paired, no offer
// showing and its listener up: the starting record of the Mobile Sync tests
// in jsdom and in the browser harness, with `over` laid over it.
export function syncStatus(over = {}) {
  return {
    device_id: 'd'.repeat(32),
    machine_name: 'desk.example.org',
    paired: [],
    window: null,
    host: 'desk.local',
    port: 7845,
    listening: true,
    bluetooth: 'unsupported',
    refused: [],
    platform: 'linux',
    ...over,
  };
}
