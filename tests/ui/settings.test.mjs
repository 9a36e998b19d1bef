// Settings: what the program holds, saving only what changed, the output folder typed or
// chosen in the window's dialog with the old files moved along, the refusals, opening the
// folder, the statistics switch, the about box with the update check (against a loopback
// update server that has no release) and the tour again.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { Stage, toast, waitFor } from "./harness.mjs";

describe("settings", () => {
  let stage;
  let page;
  let updates;
  const updateRequests = [];

  before(async () => {
    updates = http.createServer((request, response) => {
      updateRequests.push(request.url);
      response.statusCode = 404;
      response.end("không có");
    });
    await new Promise((resolve) => updates.listen(0, "127.0.0.1", resolve));
    process.env.PIVRA_UPDATE_URL = `http://127.0.0.1:${updates.address().port}/`;
    stage = await Stage.open("settings", { dialogs: true });
    page = stage.page;
    await stage.openPage("#/settings");
  });

  after(async () => {
    if (stage) await stage.close();
    if (updates) updates.close();
  });

  const settings = async () => (await stage.api("GET", "/api/settings")).data;
  const section = (name) => page.getByRole("region", { name });

  // Saves and gives the body the page sent.
  async function save() {
    const sent = page.waitForRequest((request) => request.url().endsWith("/api/settings") &&
      request.method() === "POST");
    await page.getByRole("button", { name: "Lưu", exact: true }).click();
    return (await sent).postDataJSON();
  }

  it("shows what the program holds, with the version in the about box", async () => {
    const held = await settings();
    await page.getByRole("heading", { name: "Cài đặt", level: 1 }).waitFor();
    await waitFor(async () => (await page.locator(".settings-path").textContent()) === held.output_dir_effective,
      { what: "the folder in force" });
    assert.equal(await page.getByLabel("Thư mục kết quả").inputValue(), "");
    assert.equal(await page.getByLabel("Số lần thử lại").inputValue(), held.max_retries);
    assert.equal(await page.getByLabel("Thời hạn ảnh (giây)").inputValue(), held.image_timeout);
    assert.equal(await page.getByLabel("Thời hạn video (giây)").inputValue(), held.video_timeout);
    assert.equal(await page.getByLabel("Gửi thống kê sử dụng ẩn danh").isChecked(), true);
    assert.match(await section("Giới thiệu").textContent(), new RegExp(`Phiên bản ${held.version}`));
    await stage.shot("settings");
  });

  it("refuses numbers that are not whole, and says when nothing changed", async () => {
    await page.getByLabel("Số lần thử lại").fill("1.5");
    await page.getByRole("button", { name: "Lưu", exact: true }).click();
    await toast(page, "Số lần thử lại và thời hạn phải là số nguyên từ 0 trở lên.").waitFor();
    await page.getByLabel("Số lần thử lại").fill((await settings()).max_retries);
    await page.getByRole("button", { name: "Lưu", exact: true }).click();
    await toast(page, "Không có gì thay đổi.").waitFor();
  });

  it("saves only the fields that changed", async () => {
    await page.getByLabel("Số lần thử lại").fill("3");
    await page.getByLabel("Gửi thống kê sử dụng ẩn danh").uncheck();
    assert.deepEqual(await save(), { max_retries: 3, stats_enabled: false });
    await toast(page, "Đã lưu cài đặt.").waitFor();
    const held = await settings();
    assert.equal(held.max_retries, "3");
    assert.equal(held.stats_enabled, "0");
    assert.equal(held.image_timeout, "300");
  });

  it("moves the old files into a typed folder on request", async () => {
    const old = (await settings()).output_dir_effective;
    fs.mkdirSync(path.join(old, "Du_an"), { recursive: true });
    fs.writeFileSync(path.join(old, "Du_an", "a.png"), "png");
    const target = path.join(stage.dir, "kết quả mới");
    await page.getByLabel("Thư mục kết quả").fill(target);
    await page.getByLabel("Chuyển các file cũ sang thư mục mới").check();
    assert.deepEqual(await save(), { output_dir: target, move_old: true });
    await toast(page, "Đã lưu cài đặt.").waitFor();
    assert.equal(fs.readFileSync(path.join(target, "Du_an", "a.png"), "utf8"), "png");
    assert.equal(fs.existsSync(path.join(old, "Du_an")), false);
    await waitFor(async () => (await page.locator(".settings-path").textContent()) === target,
      { what: "the new folder in force" });
    assert.equal(await page.getByLabel("Chuyển các file cũ sang thư mục mới").isChecked(), false);
  });

  it("shows the program's refusal when the folder cannot be made", async () => {
    const blocker = path.join(stage.dir, "một file");
    fs.writeFileSync(blocker, "");
    await page.getByLabel("Thư mục kết quả").fill(path.join(blocker, "con"));
    await save();
    await page.locator(".toast.error").last().waitFor();
    assert.equal((await settings()).output_dir, path.join(stage.dir, "kết quả mới"));
  });

  it("chooses the folder in the window's dialog; a cancel keeps what was typed", async () => {
    const chosen = path.join(stage.dir, "chọn");
    stage.answerDialogs({ folder: chosen });
    await page.getByRole("button", { name: "Chọn thư mục…" }).click();
    await waitFor(async () => (await page.getByLabel("Thư mục kết quả").inputValue()) === chosen,
      { what: "the chosen folder" });
    stage.answerDialogs({});
    await page.getByRole("button", { name: "Chọn thư mục…" }).click();
    await waitFor(() => stage.dialogCalls().length === 2, { what: "the second dialog" });
    await waitFor(async () => !(await page.getByRole("button", { name: "Chọn thư mục…" }).isDisabled()),
      { what: "the dialog's end" });
    assert.equal(await page.getByLabel("Thư mục kết quả").inputValue(), chosen);
    assert.deepEqual(await save(), { output_dir: chosen, move_old: false });
    await toast(page, "Đã lưu cài đặt.").waitFor();
    assert.equal(fs.statSync(chosen).isDirectory(), true);
  });

  it("opens the folder in force", async () => {
    await page.getByRole("button", { name: "Mở thư mục" }).click();
    await toast(page, "Đã mở thư mục kết quả.").waitFor();
    const chosen = path.join(stage.dir, "chọn");
    assert.ok(stage.desktopCalls().some((args) => args.includes(chosen)), JSON.stringify(stage.desktopCalls()));
  });

  it("says so when the build sends no statistics", async () => {
    await page.route("**/api/settings", async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const response = await route.fetch();
      return route.fulfill({ response, json: { ...(await response.json()), stats_active: false } });
    });
    await page.reload();
    await page.locator("#splash").waitFor({ state: "detached" });
    const statsSwitch = page.getByLabel("Gửi thống kê sử dụng ẩn danh");
    await waitFor(() => statsSwitch.isDisabled(), { what: "the switch off" });
    await section("Thống kê sử dụng").getByText("Bản này không gửi thống kê, nên không bật được.").waitFor();
    await page.unroute("**/api/settings");
  });

  it("shows the program's refusal when the update check fails, and no badge", async () => {
    const about = section("Giới thiệu");
    const { data: status } = await stage.api("GET", "/api/update/status");
    await about.getByText(`Đang dùng bản ${status.current}`).waitFor();
    assert.equal(await about.getByRole("button", { name: "Tải bản mới" }).isVisible(), false);
    assert.equal(await about.getByRole("button", { name: "Cài và mở lại app" }).isVisible(), false);
    const asked = updateRequests.length;
    await about.getByRole("button", { name: "Kiểm tra bản mới" }).click();
    const refusal = page.locator(".toast.error").last();
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /^Không kiểm tra được bản mới: /);
    assert.ok(updateRequests.length > asked, "the check asked the update server");
    assert.equal(await page.locator("#update-badge").isVisible(), false);
  });

  it("shows the tour again", async () => {
    await page.reload();
    await page.locator("#splash").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Xem lại hướng dẫn làm quen" }).click();
    const tour = page.locator("dialog.tour");
    await tour.waitFor({ state: "visible" });
    assert.match(await tour.textContent(), /Bước 1\/6/);
    await tour.getByRole("button", { name: "Bỏ qua" }).click();
    await tour.waitFor({ state: "detached" });
    stage.assertPageClean();
  });
});
