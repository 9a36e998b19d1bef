// What can be done to a project as a whole: rename, renumber its tasks, open its folder,
// delete it.
import { api, optional } from "../../lib/api.js";
import { confirmDialog, textDialog } from "../../lib/dialogs.js";
import { enc, slug } from "../../lib/files.js";
import { t } from "../../lib/i18n.js";
import { act, notify } from "../../lib/notices.js";
import { currentParams, go, updateScreen } from "../../lib/router.js";
import { loadProjects } from "../../lib/state.js";

export async function createProject() {
  const id = await textDialog({
    title: t("projects.new"), label: t("projects.name"), value: "", confirm: t("projects.create"),
    run: async (name) => (await api.post("/api/projects", { name })).id,
  });
  if (!id) return;
  await loadProjects();
  notify(t("projects.created"));
  go("projects/" + enc(id));
}

export async function renameProject(project) {
  const done = await textDialog({
    title: t("projects.rename"), label: t("projects.name"), value: project.name,
    confirm: t("common.save"),
    run: async (name) => { await api.patch("/api/projects/" + enc(project.id), { name }); return true; },
  });
  if (!done) return;
  await loadProjects();
  notify(t("projects.renamed"));
}

async function deleteProject(project) {
  const done = await confirmDialog({
    title: t("projects.delete"),
    text: t("projects.deleteConfirm", { name: project.name, n: project.n }),
    confirm: t("common.delete"), danger: true,
    run: async () => { await api.del("/api/projects/" + enc(project.id)); return true; },
  });
  if (!done) return;
  await loadProjects();
  notify(t("projects.deleted", { name: project.name }));
  const shown = currentParams();
  if (shown && shown.pid === project.id) go("projects");
}

export async function renumberProject(project, button) {
  await act(button, async () => {
    await api.post("/api/projects/" + enc(project.id) + "/reseq");
    notify(t("projects.renumbered"));
    updateScreen({ tasks: true });
  });
}

export async function openProjectFolder(project, button) {
  await act(button, async () => {
    const done = await optional("open", () => api.post("/api/open", { path: slug(project.name) }));
    notify(done === null ? t("projects.openMissing") : t("projects.folderOpened"), done === null ? "info" : "ok");
  });
}

// The menu of a project in the list.
export function projectActions(project) {
  return [
    { label: t("projects.rename"), run: () => renameProject(project) },
    { label: t("projects.renumber"), run: () => renumberProject(project) },
    { label: t("projects.openFolder"), run: () => openProjectFolder(project) },
    { label: t("projects.delete"), danger: true, run: () => deleteProject(project) },
  ];
}
