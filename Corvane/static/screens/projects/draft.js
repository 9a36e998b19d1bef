// Prompts handed to a project's editor by another screen (the writer).
import { enc } from "../../lib/files.js";
import { go } from "../../lib/router.js";

// Prompts waiting for a project's editor: { projectId, prompts, kind, ratio }.
let promptDraft = null;

// Opens the project's editor filled with `prompts`, one per line.
export function openWithPrompts(projectId, prompts, kind, ratio) {
  promptDraft = { projectId, prompts, kind, ratio };
  go("projects/" + enc(projectId));
}

// The prompts waiting for this project's editor, once; null when there are none.
export function takeDraft(projectId) {
  const draft = promptDraft && promptDraft.projectId === projectId ? promptDraft : null;
  promptDraft = null;
  return draft;
}
