export const GALLERY_ROWS: string[];
export const SPEAKER_ROWS: string[];
