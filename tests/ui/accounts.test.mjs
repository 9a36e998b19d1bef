// Accounts against the Muse simulator: add, edit in place with the program's bounds, log in
// through the account's own browser window, check, read the quota, the badges following the
// quota and the switches live, the limits and mode, bulk operations, stop, delete.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { chromium } from "playwright-core";
import { Stage, toast, waitFor } from "./harness.mjs";

const FULL_QUOTA = {
  pct: 100, resetsAt: null, status: "ACTIVE", tier: "Pro", subtitle: "Hạn mức tuần",
  label: "Đã dùng 100%", topupTotal: 1000, topupBalance: 400, topupLabel: "400 token",
};

// The debugging port of the browser the program started in a profile under `folder`.
function browserPort(folder) {
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = fs.readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      if (!args.some((arg) => arg.includes(folder))) continue;
      const port = args.find((arg) => arg.startsWith("--remote-debugging-port="));
      if (port) return Number(port.split("=")[1]);
    } catch {
      // Gone meanwhile.
    }
  }
  return 0;
}

describe("accounts", () => {
  let stage;
  let page;

  before(async () => {
    stage = await Stage.open("accounts");
    page = stage.page;
    await stage.openPage("#/accounts");
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const list = async () => (await stage.api("GET", "/api/accounts")).data;
  const row = () => page.locator("table.accounts tbody tr").first();
  const statusCell = () => row().locator(".acc-status");
  const badgesCell = () => row().locator(".acc-badges");
  const textOf = async (locator) => (await locator.textContent()) || "";

  async function menuItem(name, item) {
    await page.getByRole("button", { name: `Thao tác với ${name}` }).click();
    await page.getByRole("menuitem", { name: item }).click();
  }

  it("says how to begin, then adds an account", async () => {
    await page.getByText("Chưa có tài khoản Muse nào.").waitFor();
    assert.match(await page.locator(".empty-state").textContent(), /Thêm tài khoản/);
    await page.getByRole("button", { name: "Thêm tài khoản" }).click();
    await toast(page, "Đã thêm tài khoản.").waitFor();
    await page.getByLabel("Tên của Tài khoản 1").waitFor();
    assert.equal(await page.getByLabel("Tên của Tài khoản 1").inputValue(), "Tài khoản 1");
    assert.equal(await textOf(statusCell()), "Chưa kiểm tra");
  });

  it("edits in place, with the program's bounds", async () => {
    const [account] = (await list()).accounts;
    await page.getByLabel("Tên của Tài khoản 1").fill("Ánh");
    await page.getByLabel("Tên của Tài khoản 1").press("Tab");
    await page.getByLabel("Tên của Ánh").waitFor();
    assert.equal((await list()).accounts[0].name, "Ánh");
    const edits = [
      ["E-mail của Ánh", "anh@example.com", "email", "anh@example.com"],
      ["Luồng ảnh của Ánh", "25", "image_threads", 10],
      ["Luồng video của Ánh", "-3", "video_threads", 0],
    ];
    for (const [label, typed, key, stored] of edits) {
      await page.getByLabel(label).fill(typed);
      await page.getByLabel(label).press("Tab");
      await waitFor(async () => (await list()).accounts[0][key] === stored, { what: key });
      await waitFor(async () => (await page.getByLabel(label).inputValue()) === String(stored),
        { what: `${key} shown as the program keeps it` });
    }
    await page.getByLabel("Bật Ánh").uncheck();
    await waitFor(async () => (await list()).accounts[0].enabled === 0, { what: "the account off" });
    await page.getByLabel("Bật Ánh").check();
    await waitFor(async () => (await list()).accounts[0].enabled === 1, { what: "the account on" });
    assert.equal(account.id, (await list()).accounts[0].id);
  });

  it("logs in through the account's own browser window", async () => {
    await page.getByRole("button", { name: "Đăng nhập Ánh" }).click();
    await toast(page, "Đã mở Chrome của Ánh").waitFor();
    await waitFor(async () => /Đang chờ bạn đăng nhập trong Chrome/.test(await textOf(statusCell())),
      { what: "the login waiting" });
    await page.getByRole("button", { name: "Đăng nhập Ánh" }).click();
    await toast(page, "Cửa sổ đăng nhập đang mở").waitFor();

    const browser = await waitFor(async () => {
      const port = browserPort(stage.install);
      return port && chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    }, { interval: 500, what: "the account's browser" });
    try {
      const login = await waitFor(() => browser.contexts().flatMap((context) => context.pages())
        .find((tab) => tab.url().includes("/login")), { what: "the login page" });
      await login.locator("input[name=account]").fill("an");
      await login.locator("input[name=password]").fill("mật khẩu");
      await login.getByRole("button", { name: "Đăng nhập" }).click();
    } finally {
      await browser.close().catch(() => {});
    }
    await waitFor(async () => /Đã đăng nhập/.test(await textOf(statusCell())), { timeout: 30000, what: "logged in" });
    await stage.shot("accounts");
  });

  it("checks the login and reads the quota", async () => {
    const before = (await list()).accounts[0].checked_at;
    await menuItem("Ánh", "Kiểm tra đăng nhập");
    await toast(page, "Kiểm tra đăng nhập: đã bắt đầu với Ánh.").waitFor();
    await waitFor(async () => (await list()).accounts[0].checked_at !== before, { timeout: 30000, what: "the check" });
    await waitFor(async () => /Đã đăng nhập/.test(await textOf(statusCell())) &&
      (await textOf(badgesCell())) === "", { what: "the check's end on the page" });
    await menuItem("Ánh", "Đọc hạn mức");
    await waitFor(async () => /Đã dùng 35%/.test(await textOf(row().locator(".acc-quota"))),
      { timeout: 30000, what: "the quota" });
    assert.match(await textOf(row().locator(".acc-quota")), /Đã dùng 35% · .*Miễn phí · đặt lại .* · token bổ sung: 400 token/);
    assert.equal(await badgesCell().locator(".badge").count(), 0);
  });

  it("follows the quota and the switches with its badges", async () => {
    await stage.control("account", { name: "an", quota: FULL_QUOTA });
    await page.getByRole("button", { name: "Đọc hạn mức tất cả" }).click();
    await toast(page, "Đã bắt đầu với 1 tài khoản đang bật.").waitFor();
    await waitFor(async () => (await textOf(badgesCell())) === "Đang dùng token bổ sung",
      { timeout: 30000, what: "the top-up badge" });

    await page.getByLabel("Dùng token bổ sung khi hết hạn mức tuần").uncheck();
    await waitFor(async () => (await textOf(badgesCell())) === "Hết hạn mứcVideo chậm", { what: "quota out" });
    await page.getByLabel("Hết hạn mức và token vẫn tạo ảnh & video (chậm hơn)").uncheck();
    await waitFor(async () => (await textOf(badgesCell())) === "Hết hạn mức", { what: "no slow video" });
    const held = await list();
    assert.equal(held.use_topup, false);
    assert.equal(held.video_when_out, false);
    await stage.shot("accounts-badges");
  });

  it("keeps the mode, the limits and the VPN location", async () => {
    await page.getByLabel("Chế độ").selectOption("sequential");
    await toast(page, "Đã lưu chế độ.").waitFor();
    await page.getByLabel("Số tài khoản chạy cùng lúc").fill("2");
    await page.getByLabel("Tổng số luồng").fill("500");
    await page.getByRole("button", { name: "Lưu giới hạn" }).click();
    await toast(page, "Đã lưu giới hạn.").waitFor();
    await waitFor(async () => (await page.getByLabel("Tổng số luồng").inputValue()) === "200",
      { what: "the clamped limit" });
    await page.getByLabel("Tổng số luồng").fill("1.5");
    await page.getByRole("button", { name: "Lưu giới hạn" }).click();
    await toast(page, "Giới hạn phải là số nguyên từ 0 trở lên.").waitFor();
    await page.getByLabel("Vị trí VPN").selectOption("Australia - Sydney");
    await page.getByLabel("Touch VPN cho Chrome tài khoản").uncheck();
    await waitFor(async () => !(await list()).touch_vpn, { what: "the VPN off" });
    const held = await list();
    assert.equal(held.mode, "sequential");
    assert.equal(held.max_parallel_accounts, 2);
    assert.equal(held.max_total_threads, 200);
    assert.equal(held.vpn_location, "Australia - Sydney");
  });

  it("shows the refusal of a proxy test without a proxy, and stops operations", async () => {
    await page.getByRole("button", { name: "Thao tác với Ánh" }).click();
    assert.equal(await page.getByRole("menuitem", { name: "Thử proxy" }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await stage.control("account", { name: "an", quota_withheld: true });
    await menuItem("Ánh", "Làm mới phiên");
    await menuItem("Ánh", "Đọc hạn mức");
    await waitFor(async () => /thao tác đang chạy/.test(await textOf(badgesCell())), { what: "busy operations" });
    await page.getByRole("button", { name: "Dừng thao tác" }).click();
    await toast(page, /Đã dừng \d+ thao tác\./).waitFor();
    await waitFor(async () => !/thao tác đang chạy/.test(await textOf(badgesCell())), { what: "nothing busy" });
  });

  it("deletes an account after confirmation", async () => {
    await menuItem("Ánh", "Xoá tài khoản");
    const dialog = page.getByRole("dialog", { name: "Xoá tài khoản" });
    assert.match(await dialog.textContent(), /Xoá tài khoản “Ánh”\?/);
    await dialog.getByRole("button", { name: "Xoá", exact: true }).click();
    await toast(page, "Đã xoá tài khoản “Ánh”.").waitFor();
    await page.getByText("Chưa có tài khoản Muse nào.").waitFor();
    assert.deepEqual((await list()).accounts, []);
    stage.assertPageClean();
  });
});
