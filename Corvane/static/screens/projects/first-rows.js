// The first rows of a long task list, read before the whole list has arrived.

// More than a window holds, with the rows drawn beyond it.
export const FIRST_ROWS = 80;

// The first `count` rows of the task list's text `{"tasks":[{...},...]}` (whole or its
// beginning), parsed on their own; null until more than that many have arrived.
export function firstRows(text, count) {
  const start = text.indexOf("[") + 1;
  let depth = 0;
  let rows = 0;
  for (let i = start; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 34) { // a string: on to its closing quote, stepping over escapes
      for (i++; i < text.length && text.charCodeAt(i) !== 34; i++) {
        if (text.charCodeAt(i) === 92) i++;
      }
    } else if (c === 123 || c === 91) {
      depth++;
    } else if (c === 125 || c === 93) {
      if (depth === 0) return null;
      depth--;
      if (depth === 0 && ++rows === count) {
        return i + 1 < text.length && text.charCodeAt(i + 1) === 44
          ? JSON.parse("[" + text.slice(start, i + 1) + "]") : null;
      }
    }
  }
  return null;
}
