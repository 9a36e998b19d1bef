// Runs `work` with the button marked as working and unusable until it ends.
export async function busy(button, work, label) {
  if (!button) return work();
  if (button.disabled) return undefined;
  const text = button.textContent;
  button.disabled = true;
  button.classList.add("busy");
  button.setAttribute("aria-busy", "true");
  if (label) button.textContent = label;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.classList.remove("busy");
    button.removeAttribute("aria-busy");
    if (label) button.textContent = text;
  }
}
