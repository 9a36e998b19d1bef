#pragma once

// What a run that ended abruptly (killed, crashed, power lost) leaves behind: temporary files
// beside their targets and merge work folders.

namespace corvane::api {

// Removes those leftovers, only names the program makes and only in the folders where it
// makes them: the application and data folders, the media, remix, reference and thumbnail
// caches, and the output folder with its project folders (All_Media included). Blocking;
// run once at start, before anything can write there.
void remove_leftovers();

}  // namespace corvane::api
