// Words and times as the page shows them, in its language.
import { locale, t } from "./i18n.js";

export const KINDS = ["image", "video", "remix"];
export const RATIOS = ["9:16", "16:9", "1:1", "4:3", "3:4"];
export const STATUSES = ["running", "queued", "idle", "done", "error", "stopped"];

export function clock(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString(locale());
}

export function dateTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(locale());
}

// A task's status in words; one the page does not know stays as the program sent it.
export function statusText(status) {
  return STATUSES.includes(status) ? t("status." + status) : String(status);
}

// The choices of a kind or ratio list, as [value, text].
export const kindOptions = () => KINDS.map((kind) => [kind, t("kind." + kind)]);
export const ratioOptions = () => RATIOS.map((ratio) => [ratio, ratio]);
