// The marker that the program does not answer.
export function setOffline(offline) {
  document.getElementById("offline").hidden = !offline;
  document.body.classList.toggle("is-offline", offline);
}
