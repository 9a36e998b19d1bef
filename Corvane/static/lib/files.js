// File names and the addresses of files, as the program names them.

export const IMAGE_EXT = [".png", ".jpg", ".jpeg", ".webp", ".bmp"];
export const VIDEO_EXT = [".mp4", ".mov", ".webm", ".m4v", ".mkv"];

export const enc = encodeURIComponent;

export function fileName(path) {
  return String(path).split(/[\\/]/).pop();
}

export function hasExtension(path, list) {
  const lower = String(path).toLowerCase();
  return list.some((ext) => lower.endsWith(ext));
}

export const isVideo = (path) => hasExtension(path, VIDEO_EXT);

// The name of a project's folder in the output folder, as the program makes it.
export function slug(name) {
  const plain = String(name).replace(/đ/g, "d").replace(/Đ/g, "D")
    .normalize("NFD").replace(/\p{Mn}/gu, "")
    .replace(/[^A-Za-z0-9]+/g, "_").replace(/^_+|_+$/g, "");
  return plain || "du_an";
}

// The thumbnail address of an output file (a path under the output folder).
export function thumbUrl(rel, width) {
  return "/thumb/" + String(rel).split("/").map(enc).join("/") + "?w=" + width;
}
