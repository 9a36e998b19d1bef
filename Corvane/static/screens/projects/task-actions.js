// What can be done to chosen tasks or to one: run, retry, stop, delete; edit one, continue
// its conversation with a new prompt, open its conversation in the account's browser.
import { api } from "../../lib/api.js";
import { confirmDialog, openDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { kindOptions, ratioOptions } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { act, notify, pending } from "../../lib/notices.js";
import { acceptPaste, refPicker } from "../../lib/refs.js";

export async function taskAction(ids, action, fresh, button) {
  if (!ids.length) return;
  await act(button, async () => {
    const reply = await api.post("/api/tasks/action", { ids, action, fresh: Boolean(fresh) });
    notify(action === "delete" ? t("actions.deleted", { n: ids.length }) : t("actions.done." + action, { n: reply.n }));
  });
}

export async function deleteTasks(ids, after) {
  const done = await confirmDialog({
    title: t("actions.deleteTitle"), text: t("actions.deleteConfirm", { n: ids.length }),
    confirm: t("common.delete"), danger: true,
    run: async () => { await api.post("/api/tasks/action", { ids, action: "delete" }); return true; },
  });
  if (done) {
    notify(t("actions.deleted", { n: ids.length }));
    after();
  }
}

export function editTask(task, after) {
  const prompt = h("textarea", { rows: 5, value: String(task.prompt), autofocus: true });
  const ratio = select(ratioOptions(), task.ratio);
  const refs = refPicker({ label: t("editor.refs"), items: task.refs || [] });
  const rerun = check(t("edit.rerun"), false);
  let refsChanged = false;
  refs.onChange(() => { refsChanged = true; });
  const body = [field(t("editor.prompts"), prompt), h("div", { class: "row" }, field(t("editor.ratio"), ratio)),
    refs.node, rerun.node];
  const dialog = openDialog({
    title: t("edit.title", { n: task.seq }), body, wide: true,
    actions: [{ label: t("common.save"), submit: true, run: async () => {
      const change = { rerun: rerun.input.checked };
      if (prompt.value !== task.prompt) change.prompt = prompt.value;
      if (ratio.value !== task.ratio) change.ratio = ratio.value;
      if (refsChanged) change.refs = refs.entries();
      await api.patch("/api/tasks/" + enc(task.id), change);
      return true;
    } }],
    onOpen: (node) => acceptPaste(node, () => [refs], () => refs),
  });
  return dialog.then((done) => {
    if (!done) return;
    notify(t(rerun.input.checked ? "edit.savedRerun" : "edit.saved", { n: task.seq }));
    after();
  });
}

export function continueTask(task, after) {
  const prompt = h("textarea", { rows: 4, autofocus: true });
  const kind = select([["", t("continue.sameKind")]].concat(kindOptions()), "");
  const refs = refPicker({ label: t("editor.refs") });
  const runNow = check(t("editor.runNow"), true);
  return openDialog({
    title: t("continue.title", { n: task.seq }), wide: true,
    body: [h("p", { class: "muted", text: t("continue.hint") }), field(t("editor.prompts"), prompt),
      h("div", { class: "row" }, field(t("editor.kind"), kind)), refs.node, runNow.node],
    actions: [{ label: t("continue.send"), submit: true, run: async () => {
      const body = { prompt: prompt.value, refs: refs.paths(), run: runNow.input.checked };
      if (kind.value) body.kind = kind.value;
      return api.post("/api/tasks/" + enc(task.id) + "/continue", body);
    } }],
    onOpen: (node) => acceptPaste(node, () => [refs], () => refs),
  }).then((reply) => {
    if (!reply) return;
    notify(t("continue.added", { n: reply.seq, parent: task.seq }));
    after();
  });
}

export async function openChat(task) {
  const notice = pending(t("chat.opening", { n: task.seq }));
  try {
    await api.post("/api/tasks/" + enc(task.id) + "/open-chat");
    notice.done(t("chat.opened", { n: task.seq }));
  } catch (error) {
    notice.fail(error);
  }
}
