// The proxy store against a real tinyproxy and a loopback geolocation service: the refusal
// of an empty store, pasted lines added (and the bad ones counted), the list without any
// password, checking all and the chosen ones, spreading the pool over the accounts, deleting
// the dead ones and one proxy.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { Stage, toast, waitFor } from "./harness.mjs";

const PASSWORD = "matkhau-9";

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// A port nothing listens on: taken, then let go.
async function closedPort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function startTinyproxy(dir) {
  const port = await closedPort();
  const config = path.join(dir, "tinyproxy.conf");
  fs.writeFileSync(config, [`Port ${port}`, "Listen 127.0.0.1", "Timeout 30", "MaxClients 20",
    "Allow 127.0.0.1", `LogFile "${path.join(dir, "tinyproxy.log")}"`, `BasicAuth nguoi ${PASSWORD}`, ""].join("\n"));
  const child = spawn("tinyproxy", ["-d", "-c", config], { stdio: "ignore" });
  await waitFor(() => new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
    socket.on("error", () => resolve(false));
  }), { what: "tinyproxy" });
  return { port, child };
}

describe("proxies", () => {
  let stage;
  let page;
  let geo;
  let proxy;
  let dead;
  const geoRequests = [];

  before(async () => {
    geo = http.createServer((request, response) => {
      geoRequests.push(request.url);
      response.setHeader("Content-Type", "application/json");
      response.end(JSON.stringify({ status: "success", query: "198.51.100.23", country: "Việt Nam", countryCode: "VN" }));
    });
    process.env.PIVRA_GEO_URL = `http://127.0.0.1:${await listen(geo)}`;
    stage = await Stage.open("proxies");
    page = stage.page;
    proxy = await startTinyproxy(stage.dir);
    dead = await closedPort();
    await stage.openPage("#/proxies");
  });

  after(async () => {
    if (proxy) proxy.child.kill("SIGKILL");
    if (stage) await stage.close();
    if (geo) geo.close();
  });

  const stored = async () => (await stage.api("GET", "/api/proxies")).data.proxies;
  const row = (address) => page.locator("table.proxies tbody tr", { hasText: address });

  it("refuses to assign from an empty store", async () => {
    await page.getByText("Kho proxy trống.").waitFor();
    await page.getByRole("button", { name: "Gán cho các tài khoản" }).click();
    await toast(page, "Kho proxy trống").waitFor();
  });

  it("adds pasted lines, counts the bad ones, and never shows a password", async () => {
    assert.match(await page.getByRole("region", { name: "Thêm proxy" }).textContent(),
      /ip:port · ip:port:user:pass · user:pass@ip:port · Tên \| ip:port:user:pass/);
    await page.getByLabel("Dán proxy, mỗi dòng một proxy").fill(
      [`Nhà | 127.0.0.1:${proxy.port}:nguoi:${PASSWORD}`, `127.0.0.1:${dead}`, "không phải proxy"].join("\n"));
    await page.getByRole("button", { name: "Thêm vào kho" }).click();
    await toast(page, "Đã thêm 2 proxy; 1 dòng không đọc được.").waitFor();
    assert.equal(await page.getByLabel("Dán proxy, mỗi dòng một proxy").inputValue(), "");
    await row(`127.0.0.1:${proxy.port}`).waitFor();
    assert.match(await row(`127.0.0.1:${proxy.port}`).textContent(), /^Nhà127\.0\.0\.1:\d+nguoiCóChưa kiểm tra/);
    assert.equal((await page.locator("#view").textContent()).includes(PASSWORD), false);
    assert.equal(await page.locator("table.proxies tbody tr").count(), 2);
  });

  it("checks every proxy, with the alive count", async () => {
    await page.getByRole("button", { name: "Kiểm tra tất cả" }).click();
    await toast(page, "1/2 proxy sống.").waitFor({ timeout: 40000 });
    const alive = row(`127.0.0.1:${proxy.port}`);
    assert.match(await alive.textContent(), /Sống\d+ ms198\.51\.100\.23Việt Nam/);
    assert.match(await row(`127.0.0.1:${dead}`).textContent(), /Chết/);
    assert.ok(geoRequests.length >= 1, "the check reached the service through the proxy");
    await stage.shot("proxies");
  });

  it("checks only the chosen proxy", async () => {
    const [home] = await stored();
    await page.getByLabel("Chọn Nhà").check();
    assert.equal(await page.getByText("Đã chọn 1").count(), 1);
    const sent = page.waitForRequest((request) => request.url().endsWith("/api/proxies/check"));
    await page.getByRole("button", { name: "Kiểm tra proxy đã chọn" }).click();
    assert.deepEqual((await sent).postDataJSON(), [home.id]);
    await toast(page, "1/1 proxy sống.").waitFor({ timeout: 40000 });
  });

  it("spreads the pool over the accounts", async () => {
    await stage.api("POST", "/api/accounts");
    await stage.api("POST", "/api/accounts");
    await page.getByRole("button", { name: "Gán cho các tài khoản" }).click();
    await toast(page, "Đã gán proxy cho 2 tài khoản.").waitFor();
    const [home] = await stored();
    const { accounts } = (await stage.api("GET", "/api/accounts")).data;
    assert.deepEqual(accounts.map((account) => account.proxy_id), [home.id, home.id]);
  });

  it("deletes the dead proxies, then one", async () => {
    await page.getByRole("button", { name: "Xoá proxy chết" }).click();
    await toast(page, "Đã xoá 1 proxy chết.").waitFor();
    await waitFor(async () => (await page.locator("table.proxies tbody tr").count()) === 1, { what: "one left" });
    await page.getByRole("button", { name: "Xoá Nhà" }).click();
    await toast(page, "Đã xoá proxy Nhà.").waitFor();
    await page.getByText("Kho proxy trống.").waitFor();
    assert.deepEqual(await stored(), []);
    stage.assertPageClean();
  });
});
