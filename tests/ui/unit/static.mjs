// The page's files as the unit tests read them: the static folder and its one list.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../../Corvane/", import.meta.url));
export const STATIC = path.join(root, "static");

// The names of Corvane/interface_files.txt, as the build reads them.
export const LISTED = fs.readFileSync(path.join(root, "interface_files.txt"), "utf8")
  .split("\n").filter((line) => line !== "" && !line.startsWith("#"));

// Every file under the static folder, by its name there ("lib/api.js").
export function filesOnDisk(folder = STATIC) {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return filesOnDisk(full);
    return [path.relative(STATIC, full).split(path.sep).join("/")];
  });
}

export const read = (name) => fs.readFileSync(path.join(STATIC, name), "utf8");
