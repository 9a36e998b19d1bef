// The task table with a Muse account logged in to the simulator: a task from its prompt to its
// output thumbnail, actions on one task and on a selection, edit and send again, continuing a
// conversation (from the table and from pasted links), opening the chat, and the queue buttons.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT_ID, Stage, toast, waitFor } from "./harness.mjs";

const TASK_WAIT = { timeout: 90000, interval: 250 };

describe("task table", () => {
  let stage;
  let page;
  let pid;

  before(async () => {
    stage = await Stage.open("tasks");
    page = stage.page;
    await stage.addAccount("Ánh");
    pid = await stage.newProject("Ảnh mèo");
    await stage.openPage(`#/projects/${pid}`);
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const row = (seq) => page.locator(".task-row", { has: page.locator(`td.col-seq:text-is("${seq}")`) });
  const statusOf = (seq) => row(seq).locator(".col-status").textContent();

  async function settled(project, statuses = ["done"]) {
    await waitFor(async () => {
      const tasks = await stage.tasks(project);
      return tasks.length > 0 && tasks.every((task) => statuses.includes(task.status));
    }, { ...TASK_WAIT, what: `tasks ${statuses.join("/")}` });
  }

  async function openMenu(seq, item) {
    await row(seq).getByRole("button", { name: `Thao tác với tác vụ #${seq}` }).click();
    await page.getByRole("menuitem", { name: item }).click();
  }

  async function holdNextRuns(n) {
    await stage.control("outcomes", { account: "an", outcomes: Array.from({ length: n }, () => ({ never_finish: true })) });
  }

  it("takes a task from its prompt to its output thumbnail", async () => {
    const editor = page.locator("form.editor");
    await editor.getByLabel("Prompt", { exact: true }).fill("Mèo ngủ trên sofa");
    await editor.getByRole("button", { name: "Tạo tác vụ" }).click();
    await toast(page, "Đã thêm 1 tác vụ.").waitFor();
    await settled(pid);
    await waitFor(async () => (await statusOf(1)) === "Xong", { ...TASK_WAIT, what: "Xong in the table" });

    const [task] = await stage.tasks(pid);
    assert.deepEqual(task.outputs, ["Anh_meo/Anh_meo_001.png"]);
    assert.ok(fs.existsSync(path.join(stage.outputs, "Anh_meo", "Anh_meo_001.png")));
    const cells = row(1);
    assert.equal(await cells.locator(".col-progress .pct").textContent(), "100%");
    assert.ok(["Ánh", ACCOUNT_ID].includes(await cells.locator(".col-account").textContent()));
    assert.equal(await cells.locator(".col-attempts").textContent(), String(task.attempts));
    // The thumbnail comes from the output thumbnails; a build without them shows the file name.
    const thumbs = await fetch(`${stage.base}/thumb/Anh_meo/Anh_meo_001.png?w=96`);
    if (thumbs.ok) {
      const img = cells.locator("img.out-thumb");
      await img.waitFor();
      assert.equal(await img.getAttribute("src"), "/thumb/Anh_meo/Anh_meo_001.png?w=96");
      await waitFor(() => img.evaluate((node) => node.complete && node.naturalWidth > 0), { what: "the thumbnail" });
    } else {
      await cells.locator(".out-name", { hasText: "Anh_meo_001.png" }).waitFor();
    }
    await stage.shot("tasks-done");
  });

  it("edits a task and sends it again fresh", async () => {
    const sendsBefore = (await stage.control("log", {})).entries.filter((e) => e.op === "send").length;
    await openMenu(1, "Sửa…");
    const dialog = page.getByRole("dialog", { name: "Sửa tác vụ #1" });
    await dialog.getByLabel("Prompt", { exact: true }).fill("Mèo thức dậy");
    await dialog.getByLabel("Tỉ lệ", { exact: true }).selectOption("1:1");
    await dialog.getByLabel("Gửi lại từ đầu (hội thoại mới)").check();
    await dialog.getByRole("button", { name: "Lưu" }).click();
    await toast(page, "Đã lưu và gửi lại tác vụ #1.").waitFor();
    await waitFor(async () => (await stage.tasks(pid))[0].status !== "done", { what: "the task queued again" });
    await settled(pid);
    await waitFor(async () => (await row(1).locator(".col-prompt").textContent()) === "Mèo thức dậy", { what: "the new prompt" });
    assert.equal(await row(1).locator(".col-ratio").textContent(), "1:1");
    const sends = (await stage.control("log", {})).entries.filter((e) => e.op === "send");
    assert.equal(sends.length, sendsBefore + 1);
    assert.match(JSON.stringify(sends.at(-1)), /Mèo thức dậy/);
  });

  it("continues the task's conversation and opens its chat", async () => {
    await openMenu(1, "Tiếp tục hội thoại…");
    const dialog = page.getByRole("dialog", { name: "Tiếp tục hội thoại của #1" });
    await dialog.getByLabel("Prompt", { exact: true }).fill("Thêm chiếc mũ");
    await page.keyboard.press("Control+Enter");
    await toast(page, "Đã thêm tác vụ #2 tiếp tục hội thoại của #1.").waitFor();
    await row(2).waitFor();
    await settled(pid);
    const [parent, child] = await stage.tasks(pid);
    assert.equal(child.parent_seq, 1);
    assert.equal(child.cont_session, parent.session_id || parent.last_session);

    // The simulator's address is plain http, which the program does not open in a window:
    // its refusal is shown as it is.
    await openMenu(1, "Mở chat trong trình duyệt");
    const refusal = toast(page, "Không mở được hội thoại: ");
    await refusal.waitFor({ timeout: 30000 });
    const { data } = await stage.api("POST", `/api/tasks/${parent.id}/open-chat`);
    assert.equal(await refusal.locator(".toast-text").textContent(), data.detail);
    await page.route("**/open-chat", (route) => route.fulfill({ contentType: "application/json", body: '{"ok":true}' }));
    await openMenu(1, "Mở chat trong trình duyệt");
    await toast(page, "Đã mở hội thoại của #1 trong trình duyệt của tài khoản.").waitFor();
    await page.unroute("**/open-chat");

    // A task that never reached Muse has no conversation.
    await stage.api("POST", "/api/tasks", { project_id: pid, kind: "image", prompts: ["Chưa gửi"], run: false });
    await row(3).waitFor();
    await openMenu(3, "Mở chat trong trình duyệt");
    await toast(page, "Tác vụ này chưa gửi tới Muse nên chưa có hội thoại").waitFor();
    await openMenu(3, "Tiếp tục hội thoại…");
    const refused = page.getByRole("dialog", { name: "Tiếp tục hội thoại của #3" });
    await refused.getByLabel("Prompt", { exact: true }).fill("x");
    await refused.getByRole("button", { name: "Thêm tác vụ" }).click();
    await refused.locator(".dialog-error", { hasText: "Tác vụ này chưa có hội thoại trên Muse để tiếp tục" }).waitFor();
    await page.keyboard.press("Escape");
    await stage.api("POST", "/api/tasks/action", { ids: [(await stage.tasks(pid))[2].id], action: "delete" });
    await row(3).waitFor({ state: "detached" });
  });

  it("continues conversations from pasted links, after checking them", async () => {
    const [parent] = await stage.tasks(pid);
    const session = parent.session_id || parent.last_session;
    await page.getByRole("button", { name: "Tiếp tục từ link…" }).click();
    const dialog = page.getByRole("dialog", { name: "Tiếp tục hội thoại từ link" });
    const links = dialog.getByLabel("Link hội thoại (mỗi dòng một link)");
    await links.fill(`${stage.simUrl}/thread/00000000-0000-4000-8000-000000000000`);
    await dialog.getByRole("button", { name: "Kiểm tra" }).click();
    await dialog.locator(".dialog-error", { hasText: "Không link nào thuộc tài khoản nào trong app." }).waitFor();

    await links.fill(`${stage.simUrl}/thread/${session.toUpperCase()}\nkhông phải link`);
    await dialog.getByRole("button", { name: "Kiểm tra" }).click();
    await dialog.getByText("Tìm thấy 1 hội thoại:").waitFor();
    await dialog.getByText("1 link không có mã hội thoại.").waitFor();
    assert.match(await dialog.locator(".links-found li").textContent(), new RegExp(`^${session.slice(0, 8)} · Ánh$`));
    await dialog.getByLabel("Prompt", { exact: true }).fill("Cho mèo đội mũ");
    await dialog.getByLabel("Loại", { exact: true }).selectOption("image");
    await stage.shot("tasks-links");
    await dialog.getByRole("button", { name: "Tiếp tục" }).click();
    await toast(page, "Đã thêm 1 tác vụ: #3.").waitFor();
    await row(3).waitFor();
    await settled(pid);
    const added = (await stage.tasks(pid))[2];
    assert.equal(added.cont_session, session);
    assert.equal(added.prompt, "Cho mèo đội mũ");
  });

  it("draws a long list from its first rows and reaches its last by scrolling", async () => {
    const project = await stage.newProject("Dài");
    // Brackets, braces and quotes inside the texts, which the first rows are cut out around.
    const prompts = Array.from({ length: 400 }, (_, i) => `Cảnh ${i + 1} {"[\\"]} }]`);
    await stage.api("POST", "/api/tasks", { project_id: project, kind: "image", prompts, run: false });
    // Whether "select all" could be used when the first rows were drawn (the page stays: only
    // its address after "#" changes).
    await page.evaluate(() => {
      const mark = performance.mark.bind(performance);
      performance.mark = (name, ...rest) => {
        if (name === "corvane:tasks-ready") {
          window.selectAllUsableOnFirstRows = !document.querySelector("table.tasks thead input").disabled;
        }
        return mark(name, ...rest);
      };
    });
    await page.goto(`${stage.base}/#/projects/${project}`);
    await row(1).waitFor();
    assert.equal(await row(1).locator(".col-prompt .clamp").textContent(), prompts[0]);
    await page.locator(".view-head", { hasText: "400 tác vụ" }).waitFor();
    assert.equal(await page.evaluate(() => window.selectAllUsableOnFirstRows), false);
    assert.equal(await page.locator("table.tasks").getAttribute("aria-rowcount"), "401");
    await page.locator(".tasks-wrap").evaluate((wrap) => { wrap.scrollTop = wrap.scrollHeight; });
    await row(400).waitFor();
    assert.equal(await row(400).locator(".col-prompt .clamp").textContent(), prompts[399]);
    await page.getByRole("checkbox", { name: "Chọn tất cả tác vụ" }).check();
    await page.getByText("Đã chọn 400").waitFor();
  });

  it("runs, stops, retries and deletes a selection", async () => {
    const project = await stage.newProject("Chọn");
    await stage.api("POST", "/api/tasks", { project_id: project, kind: "image", prompts: ["a", "b", "c"], run: false });
    await page.goto(`${stage.base}/#/projects/${project}`);
    await row(3).waitFor();
    await row(1).getByRole("checkbox").check();
    await row(3).getByRole("checkbox").click({ modifiers: ["Shift"] });
    await page.getByText("Đã chọn 3").waitFor();
    const bar = page.getByRole("toolbar", { name: "Thao tác với các tác vụ đã chọn" });

    await holdNextRuns(2);
    await bar.getByRole("button", { name: "Chạy", exact: true }).click();
    await toast(page, "Đã xếp 3 tác vụ vào hàng đợi.").waitFor();
    await settled(project, ["running", "queued"]);
    await waitFor(async () => (await stage.tasks(project)).filter((t) => t.status === "running").length === 2,
      { ...TASK_WAIT, what: "two running" });
    await waitFor(async () => (await page.locator(".task-row .badge.running").count()) === 2, { what: "running rows" });
    await stage.shot("tasks-running");

    await bar.getByRole("button", { name: "Dừng", exact: true }).click();
    await toast(page, "Đã dừng 2 tác vụ đang chạy.").waitFor();
    await settled(project, ["stopped"]);

    await bar.getByRole("button", { name: "Chạy lại từ đầu" }).click();
    await toast(page, "Đã xếp 3 tác vụ chạy lại.").waitFor();
    await settled(project);
    await waitFor(async () => (await page.locator(".task-row .badge.done").count()) === 3, { ...TASK_WAIT, what: "done rows" });

    await page.getByRole("checkbox", { name: "Chọn tất cả tác vụ" }).check();
    await bar.getByRole("button", { name: "Xoá" }).click();
    const confirm = page.getByRole("dialog", { name: "Xoá tác vụ" });
    assert.match(await confirm.textContent(), /Xoá 3 tác vụ\?/);
    await page.keyboard.press("Enter");
    await toast(page, "Đã xoá 3 tác vụ.").waitFor();
    await page.getByText("Dự án chưa có tác vụ nào.").waitFor();
    assert.deepEqual(await stage.tasks(project), []);
  });

  it("runs the project by filter and halts, pauses and stops the queue", async () => {
    const project = await stage.newProject("Hàng đợi");
    await stage.api("POST", "/api/tasks", { project_id: project, kind: "image", prompts: ["a", "b", "c"], run: false });
    await stage.api("POST", "/api/tasks", { project_id: project, kind: "video", prompts: ["v"], run: false });
    await page.goto(`${stage.base}/#/projects/${project}`);
    await row(4).waitFor();
    const queue = page.getByRole("toolbar", { name: "Hàng đợi" });

    await holdNextRuns(2);
    await queue.getByLabel("Loại", { exact: true }).selectOption("image");
    await queue.getByRole("button", { name: "Chạy tất cả" }).click();
    await toast(page, "Đã xếp 3 tác vụ vào hàng đợi.").waitFor();
    await waitFor(async () => (await stage.tasks(project)).filter((t) => t.status === "running").length === 2,
      { ...TASK_WAIT, what: "two running" });
    assert.equal(await statusOf(4), "Chưa chạy");

    await queue.getByRole("button", { name: "Ngưng gửi" }).click();
    await toast(page, "Đã ngưng: 1 tác vụ chưa gửi, 2 tác vụ đang chạy nốt.").waitFor();
    await waitFor(async () => (await page.locator(".task-row", { hasText: "Đã dừng — chưa gửi" }).count()) === 1,
      { what: "the halted row" });
    await page.locator("#run-state", { hasText: "Hàng đợi đang nghỉ" }).waitFor();

    await queue.getByRole("button", { name: "Dừng hết" }).click();
    await toast(page, "Đã dừng 2 tác vụ đang chạy.").waitFor();
    await waitFor(async () => (await stage.tasks(project)).filter((t) => t.status === "stopped").length === 3,
      { ...TASK_WAIT, what: "three stopped" });

    await queue.getByLabel("Loại", { exact: true }).selectOption("");
    await queue.getByRole("button", { name: "Chạy lại lỗi", exact: true }).click();
    await toast(page, "Đã xếp 0 tác vụ vào hàng đợi.").waitFor();
    await queue.getByRole("button", { name: "Chạy lại lỗi và đã dừng" }).click();
    await toast(page, "Đã xếp 3 tác vụ vào hàng đợi.").waitFor();
    await waitFor(async () => (await stage.tasks(project)).filter((t) => t.status === "done").length === 3,
      { ...TASK_WAIT, what: "three done" });
    await queue.getByRole("button", { name: "Tạm nghỉ" }).click();
    await toast(page, "Hàng đợi tạm nghỉ; tác vụ đang chạy vẫn chạy tiếp.").waitFor();
    await page.locator("#run-state", { hasText: "Hàng đợi đang nghỉ" }).waitFor();
    assert.equal(await statusOf(4), "Chưa chạy");
    await stage.shot("tasks-queue");
    stage.assertPageClean();
  });
});
