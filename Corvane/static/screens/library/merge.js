// The merge of two or more videos of the library into one, followed to its end.
import { api } from "../../lib/api.js";
import { openDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { fileName, thumbUrl } from "../../lib/files.js";
import { field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { followMerge } from "../../lib/jobs.js";
import { state } from "../../lib/state.js";

// The chosen videos in joining order, the target project (the one of the library's filter
// when one is chosen), the result's name and kind; the dialog stays open with the job's
// progress until it ends. Gives back the merge's reply.
export function mergeDialog(videos, filter) {
  const order = videos.slice();
  const list = h("ol", { class: "merge-list", "aria-label": t("merge.order") });
  const byName = state.projects.find((project) => project.name === order[0].project);
  const chosen = filter || (byName ? byName.id : state.projects.length ? state.projects[0].id : "");
  const project = select(state.projects.map((p) => [p.id, p.name]), chosen);
  const name = h("input", { type: "text", placeholder: t("merge.namePlaceholder") });
  const kind = select([["video", t("kind.video")], ["remix", t("kind.remix")]], "video");
  const bar = h("progress", { max: 100, value: 0, "aria-label": t("merge.progress") });
  const barText = h("span", { class: "muted", role: "status" });
  const progress = h("div", { class: "merge-progress", hidden: true }, bar, barText);
  let working = false;

  function move(index, step) {
    const [item] = order.splice(index, 1);
    order.splice(index + step, 0, item);
    drawList();
    const row = list.children[index + step];
    const again = row.querySelector(step < 0 ? ".move-up" : ".move-down");
    (again.disabled ? row.querySelector(step < 0 ? ".move-down" : ".move-up") : again).focus();
  }

  function drawList() {
    list.replaceChildren(...order.map((item, index) => {
      const label = fileName(item.file);
      const button = (cls, text, key, disabled, work) => {
        const node = h("button", { type: "button", class: "icon small " + cls, disabled: disabled || working,
          "aria-label": t(key, { name: label }) }, text);
        node.addEventListener("click", work);
        return node;
      };
      return h("li", { class: "merge-item" },
        h("img", { class: "merge-thumb", alt: "", src: thumbUrl(item.file, 96) }),
        h("span", { class: "merge-name", title: String(item.file), text: label }),
        h("span", { class: "muted merge-project", text: String(item.project) }),
        button("move-up", "↑", "merge.up", index === 0, () => move(index, -1)),
        button("move-down", "↓", "merge.down", index === order.length - 1, () => move(index, 1)),
        button("remove", "×", "merge.remove", false, () => {
          order.splice(index, 1);
          drawList();
        }));
    }));
  }

  function lock(on) {
    working = on;
    for (const control of [project, name, kind]) control.disabled = on;
    drawList();
  }

  async function start() {
    lock(true);
    try {
      const reply = await api.post("/api/merge", { project_id: project.value,
        files: order.map((item) => item.file), name: name.value, kind: kind.value });
      bar.value = 0;
      progress.hidden = false;
      const job = await followMerge(reply.job, (record) => {
        bar.value = Number(record.progress) || 0;
        barText.textContent = t("merge.progressText", { n: bar.value });
      });
      if (job.state === "error") throw new Error(t("merge.failed", { error: job.error }));
      return reply;
    } finally {
      lock(false);
    }
  }

  drawList();
  return openDialog({
    title: t("merge.title"), wide: true,
    body: [h("p", { class: "muted", text: t("merge.hint") }), list,
      h("div", { class: "row" }, field(t("merge.project"), project), field(t("merge.name"), name, "grow"),
        field(t("merge.kind"), kind)),
      progress],
    actions: [{ label: t("merge.start"), submit: true, working: t("merge.working"), run: start }],
  });
}
