export const GALLERY_ROWS: string[];
