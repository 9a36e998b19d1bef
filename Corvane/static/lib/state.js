// What the page knows of the program and shares between its screens.
import { api } from "./api.js";
import { renderNav, updateScreen } from "./router.js";

export const state = {
  status: null, // the last answer of /api/status
  projects: [],
  accounts: null, // id → name, when the program lists accounts
};

export async function loadProjects() {
  state.projects = (await api.get("/api/projects")).projects;
  renderNav();
  updateScreen({ projects: true });
}

export function projectById(pid) {
  return state.projects.find((project) => project.id === pid) || null;
}
