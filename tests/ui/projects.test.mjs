// Projects: the list with task counts, create, rename, renumber, open folder, and delete with
// its confirmation and the server's refusal.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Stage, toast, waitFor } from "./harness.mjs";

describe("projects", () => {
  let stage;
  let page;

  before(async () => {
    stage = await Stage.open("projects");
    page = stage.page;
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const rowOf = (name) => page.locator("#view tbody tr", { has: page.getByRole("link", { name, exact: true }) });

  it("lists the projects with their task counts", async () => {
    const { data } = await stage.api("GET", "/api/projects");
    const first = data.projects[0];
    await stage.api("POST", "/api/tasks", { project_id: first.id, kind: "image", prompts: ["a", "b", "c"], run: false });
    await stage.openPage("#/projects");
    await waitFor(async () => (await rowOf(first.name).locator("td").nth(1).textContent()) === "3 tác vụ",
      { what: "the task count" });
    assert.equal(await page.locator("#nav .nav-sub a").first().textContent(), first.name);
    await stage.shot("projects-list");
  });

  it("creates a project from the dialog and opens it", async () => {
    await page.getByRole("button", { name: "Dự án mới" }).click();
    const dialog = page.getByRole("dialog", { name: "Dự án mới" });
    await dialog.getByLabel("Tên dự án").fill("  Biển <đêm>  ");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await toast(page, "Đã tạo dự án.").waitFor();
    await page.waitForURL(/#\/projects\/[0-9a-f]+$/);
    assert.equal(await page.locator("#view h1").textContent(), "Biển <đêm>");
    await page.locator("#nav .nav-sub a", { hasText: "Biển <đêm>" }).waitFor();
    await page.locator(".empty-state", { hasText: "Dự án chưa có tác vụ nào." }).waitFor();
  });

  it("renames a project; Escape leaves it as it was", async () => {
    await page.goto(stage.base + "/#/projects");
    const row = rowOf("Biển <đêm>");
    await row.getByRole("button", { name: "Thao tác với dự án Biển <đêm>" }).click();
    await page.getByRole("menuitem", { name: "Đổi tên" }).click();
    let dialog = page.getByRole("dialog", { name: "Đổi tên" });
    assert.equal(await dialog.getByLabel("Tên dự án").inputValue(), "Biển <đêm>");
    await dialog.getByLabel("Tên dự án").fill("Không lưu");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await row.waitFor();

    // The menu works by keyboard too.
    await row.getByRole("button", { name: "Thao tác với dự án Biển <đêm>" }).press("Enter");
    await page.keyboard.press("Enter");
    dialog = page.getByRole("dialog", { name: "Đổi tên" });
    await dialog.getByLabel("Tên dự án").fill("Rừng");
    await page.keyboard.press("Enter");
    await toast(page, "Đã đổi tên dự án.").waitFor();
    await rowOf("Rừng").waitFor();
    const names = (await stage.api("GET", "/api/projects")).data.projects.map((p) => p.name);
    assert.ok(names.includes("Rừng") && !names.includes("Không lưu"), names.join());
  });

  it("renumbers a project's tasks from its screen", async () => {
    const pid = await stage.newProject("Số");
    await stage.api("POST", "/api/tasks", { project_id: pid, kind: "image", prompts: ["1", "2", "3"], run: false });
    const middle = (await stage.tasks(pid))[1];
    await stage.api("POST", "/api/tasks/action", { ids: [middle.id], action: "delete" });
    await page.goto(`${stage.base}/#/projects/${pid}`);
    const seqs = () => page.locator(".task-row .col-seq").allTextContents();
    await waitFor(async () => (await seqs()).join() === "1,3", { what: "the numbers 1 and 3" });
    await page.locator(".view-head").getByRole("button", { name: "Đánh số lại" }).click();
    await toast(page, "Đã đánh số lại các tác vụ từ 1.").waitFor();
    await waitFor(async () => (await seqs()).join() === "1,2", { what: "the numbers 1 and 2" });
  });

  it("opens the project's folder", async () => {
    await page.locator(".view-head").getByRole("button", { name: "Mở thư mục" }).click();
    await toast(page, "Đã mở thư mục của dự án.").waitFor();
    // No result yet, so no folder of the project's own: the output folder opens instead.
    assert.deepEqual(stage.desktopCalls().at(-1), ["xdg-open", stage.outputs]);
  });

  it("deletes after confirmation and shows the refusal for the last project", async () => {
    await page.goto(stage.base + "/#/projects");
    const open = async (name) => {
      await rowOf(name).getByRole("button", { name: `Thao tác với dự án ${name}` }).click();
      await page.getByRole("menuitem", { name: "Xoá dự án" }).click();
      return page.getByRole("dialog", { name: "Xoá dự án" });
    };

    let dialog = await open("Rừng");
    assert.match(await dialog.textContent(), /Xoá dự án “Rừng” cùng 0 tác vụ của nó\?/);
    await dialog.getByRole("button", { name: "Huỷ" }).click();
    await rowOf("Rừng").waitFor();

    for (const name of ["Rừng", "Số"]) {
      dialog = await open(name);
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      await toast(page, `Đã xoá dự án “${name}”.`).waitFor();
      await rowOf(name).waitFor({ state: "detached" });
    }

    const last = (await stage.api("GET", "/api/projects")).data.projects;
    assert.equal(last.length, 1);
    dialog = await open(last[0].name);
    await dialog.getByRole("button", { name: "Xoá" }).click();
    await dialog.locator(".dialog-error", { hasText: "Phải giữ lại ít nhất 1 dự án" }).waitFor();
    await stage.shot("projects-delete-refused");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal((await stage.api("GET", "/api/projects")).data.projects.length, 1);
    stage.assertPageClean();
  });
});
