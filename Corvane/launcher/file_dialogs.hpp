#pragma once

// The app window's three file dialogs, shown on the GUI thread and answering through a reply
// once the user has chosen or cancelled. None of them has a title or a starting folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace corvane::launcher {

struct FileFilter {
    std::string label;                  // shown as it is, patterns included
    std::vector<std::string> patterns;  // what it lets through
};

// The open dialog's filters, in their order: the videos or the images, then every file.
std::vector<FileFilter> open_filters(bool video);

// The patterns inside a label's parentheses, split at semicolons.
std::vector<std::string> label_patterns(std::string_view label);

// `pattern` matching whatever case the name's letters are in ("*.png" → "*.[pP][nN][gG]"):
// the dialog compares patterns case by case, and cameras write ".JPG".
std::string any_case_pattern(std::string_view pattern);

using PathReply = std::function<void(std::optional<std::string>)>;
using FilesReply = std::function<void(std::vector<std::string>)>;

// On the GUI thread. A cancelled dialog replies with nothing (an empty list for files).
void choose_folder(GtkWindow* parent, PathReply reply);
void choose_files(GtkWindow* parent, bool video, FilesReply reply);
// `proposed` is a file name, or a whole path (a name asked for again) whose folder the dialog
// opens in.
void choose_save_path(GtkWindow* parent, const std::string& proposed, PathReply reply);

}  // namespace corvane::launcher
