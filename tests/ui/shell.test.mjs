// The shell: splash, first-run tour, language switch, status bar, offline marker and the
// activity log.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Stage, toast, waitFor } from "./harness.mjs";

describe("shell", () => {
  let stage;
  let page;

  before(async () => {
    stage = await Stage.open("shell");
    page = stage.page;
  });

  after(async () => {
    if (stage) await stage.close();
  });

  it("shows the splash until the first status answer, then the status bar", async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/api/status", async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(stage.base + "/");
    await page.locator("#splash img").waitFor({ state: "visible" });
    assert.equal(await page.locator("#splash").textContent(), "\n    \n    Đang mở…\n  ");
    release();
    await page.locator("#splash").waitFor({ state: "detached" });
    await page.unroute("**/api/status");
    const { data: status } = await stage.api("GET", "/api/status");
    await waitFor(async () => (await page.locator("#version").textContent()) === `Phiên bản ${status.version}`,
      { what: "the version" });
    assert.equal(await page.locator("#run-state").textContent(), "Hàng đợi đang nghỉ");
    assert.equal(await page.locator("#active").textContent(), "0 tác vụ đang chạy");
  });

  it("runs the first-run tour once, by keyboard", async () => {
    const tour = page.locator("dialog.tour");
    await tour.waitFor({ state: "visible" });
    await stage.shot("shell-tour");
    assert.match(await tour.textContent(), /Bước 1\/6/);
    await page.keyboard.press("Enter");
    assert.match(await tour.textContent(), /Bước 2\/6/);
    assert.equal(await page.locator(".tour-spot").isVisible(), true);
    await tour.getByRole("button", { name: "Quay lại" }).click();
    assert.match(await tour.textContent(), /Bước 1\/6/);
    for (let i = 0; i < 5; i++) await tour.getByRole("button", { name: "Tiếp" }).press("Enter");
    assert.match(await tour.textContent(), /Bước 6\/6/);
    await tour.getByRole("button", { name: "Xong" }).press("Enter");
    await tour.waitFor({ state: "detached" });
    await page.reload();
    await page.locator("#splash").waitFor({ state: "detached" });
    await page.waitForTimeout(500);
    assert.equal(await tour.count(), 0, "the finished tour does not come back");
  });

  it("switches the language and back", async () => {
    await page.getByRole("button", { name: "English" }).click();
    await page.waitForURL("**/*");
    await page.locator("html[lang=en]").waitFor();
    await page.locator("#splash").waitFor({ state: "detached" });
    assert.equal(await page.locator("#nav .nav-link").first().textContent(), "Projects");
    assert.equal(await page.locator("#log-toggle").textContent(), "Activity log");
    assert.equal(await page.locator("h1").textContent(), "Projects");
    assert.equal(await page.getByRole("button", { name: "English" }).getAttribute("aria-pressed"), "true");
    await waitFor(async () => /^Version /.test(await page.locator("#version").textContent()),
      { what: "the English status bar" });
    await stage.shot("shell-english");

    await page.getByRole("button", { name: "Tiếng Việt" }).click();
    await page.locator("html[lang=vi]").waitFor();
    await page.locator("#splash").waitFor({ state: "detached" });
    assert.equal(await page.locator("#nav .nav-link").first().textContent(), "Dự án");
    assert.equal(await page.locator("#log-toggle").textContent(), "Nhật ký hoạt động");
    assert.equal((await stage.api("GET", "/")).status, 200);
  });

  it("follows the counts and the activity log, and clears the log", async () => {
    const { data } = await stage.api("GET", "/api/projects");
    const pid = data.projects[0].id;
    const created = await stage.api("POST", "/api/tasks",
      { project_id: pid, kind: "image", prompts: ["Mèo <b>ngủ</b>", "Biển đêm"], run: false });
    assert.equal(created.status, 200);
    const log = page.locator("#log");
    await log.locator("li", { hasText: "Đã thêm 2 tác vụ ảnh" }).waitFor();
    await waitFor(async () => (await page.locator("#counts").textContent()) === "Chưa chạy: 2",
      { what: "the counts" });
    await stage.shot("shell-status-log");

    await page.locator("#log-clear").click();
    await toast(page, "Đã xoá nhật ký.").waitFor();
    assert.equal(await log.locator("li").count(), 0);
    assert.deepEqual((await stage.api("GET", "/api/logs?since=0")).data.logs, []);

    // Lines written after the clearing still arrive.
    await stage.api("POST", "/api/tasks", { project_id: pid, kind: "video", prompts: ["Sóng"], run: false });
    await log.locator("li", { hasText: "Đã thêm 1 tác vụ video" }).waitFor();
    assert.equal(await log.locator("li").count(), 1);

    // The log panel folds away and back.
    await page.locator("#log-toggle").click();
    assert.equal(await log.isVisible(), false);
    await page.locator("#log-toggle").press("Enter");
    assert.equal(await log.isVisible(), true);
  });

  it("marks the page offline while the program does not answer", async () => {
    await stage.killProgram();
    await page.locator("#offline").waitFor({ state: "visible" });
    assert.equal(await page.locator("#offline").textContent(), "Mất kết nối với app.");
    await stage.shot("shell-offline");
    await stage.startProgram();
    await page.locator("#offline").waitFor({ state: "hidden" });
    stage.assertPageClean();
  });
});
