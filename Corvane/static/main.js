// The page's entry: the screens in the order of the side bar, the program followed through
// its local API once a second, and the start.
import { api } from "./lib/api.js";
import { setOffline } from "./lib/offline.js";
import { defineScreen, route, updateScreen } from "./lib/router.js";
import { hideSplash, readLogs, showStatus, startShell } from "./lib/shell.js";
import { loadProjects, state } from "./lib/state.js";
import { runTour, tourDone } from "./lib/tour.js";
import { accountsScreen } from "./screens/accounts/accounts.js";
import { allmediaScreen } from "./screens/allmedia/allmedia.js";
import { charactersScreen } from "./screens/characters/characters.js";
import { filmScreen } from "./screens/film/film.js";
import { guidesScreen } from "./screens/guides/guides.js";
import { libraryScreen } from "./screens/library/library.js";
import { projectScreen } from "./screens/projects/project.js";
import { projectsScreen } from "./screens/projects/projects.js";
import { proxiesScreen } from "./screens/proxies/proxies.js";
import { settingsScreen } from "./screens/settings/settings.js";
import { watchUpdates } from "./screens/updates/updates.js";
import { writerScreen } from "./screens/writer/writer.js";

const SCREENS = [projectsScreen, projectScreen, libraryScreen, charactersScreen, allmediaScreen,
  writerScreen, filmScreen, accountsScreen, proxiesScreen, guidesScreen, settingsScreen];

const POLL_MS = 1000;
const PROJECTS_MS = 10000;
let projectsAt = 0;
// The counts, runs and runner state of the last status answer; "" before the first.
let statusKey = "";

// The next round starts once this one is over, so two never read the same log page.
async function poll() {
  try {
    const [status, newLines] = await Promise.all([api.get("/api/status"), readLogs()]);
    state.status = status;
    setOffline(false);
    hideSplash();
    showStatus(status);
    const key = JSON.stringify([status.counts, status.active, status.dispatching]);
    // The first answer only sets the mark: the screen has just read what it shows.
    const changed = statusKey !== "" && (key !== statusKey || newLines > 0);
    statusKey = key;
    if (changed || Date.now() - projectsAt > PROJECTS_MS) {
      projectsAt = Date.now();
      await loadProjects();
    }
    updateScreen({ tasks: changed });
  } catch {
    setOffline(true);
  }
  setTimeout(poll, POLL_MS);
}

async function start() {
  for (const screen of SCREENS) defineScreen(screen);
  startShell();
  window.addEventListener("hashchange", route);
  try {
    await loadProjects();
    projectsAt = Date.now();
  } catch {
    setOffline(true);
  }
  route();
  await poll();
  if (!(await tourDone())) runTour();
  // Started: the first screen, status and tour are in place.
  document.body.dataset.started = "true";
}

start();
watchUpdates();
