import type { SyncStatus } from '../../src/bridge/contract.gen';
export function syncStatus(over?: Partial<SyncStatus>): SyncStatus;
