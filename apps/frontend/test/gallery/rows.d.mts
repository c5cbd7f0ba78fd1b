export const GALLERY_ROWS: string[];
export const VOICE_ROWS: string[];
export const SPEAKER_ROWS: string[];
