/*
 * Builds GTK file choosers that answer through a callback instead of blocking the caller. Each
 * public chooser passes show() an action, an accept label and a step that prepares the dialog;
 * show() connects the response handler and returns while the dialog is still open. The reply
 * therefore runs later, from the GTK main loop on the same thread. The dialogs for a single path
 * adapt their reply with first_of(), and the open dialog derives its patterns from the filter
 * labels the user sees.
 */
#include "launcher/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

namespace corvane::launcher {
namespace {

constexpr std::string_view kAllFiles = "Tất cả (*.*)";

// Runs the dialog without a loop of its own and hands its outcome to `done` on a response:
// the chosen paths, none when cancelled.
void show(GtkFileChooserAction action, GtkWindow* parent, const char* accept,
          const std::function<void(GtkFileChooser*)>& prepare,
          std::function<void(std::vector<std::string>)> done) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, parent, action, "_Huỷ", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // Runs before show() returns, so a prepare step may capture its caller's arguments by
    // reference, as choose_save_path() does with `proposed`.
    prepare(GTK_FILE_CHOOSER(dialog));
    // The reply has to outlive this call, so it sits on the heap. The signal's closure owns it,
    // and the destroy notify below deletes it once the closure is released.
    auto* reply = new std::function<void(std::vector<std::string>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto& reply = *static_cast<std::function<void(std::vector<std::string>)>*>(data);
            std::vector<std::string> chosen;
            // Any other response, such as Cancel or closing the window, leaves the list empty.
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                for (GSList* name = names; name != nullptr; name = name->next) {
                    chosen.emplace_back(static_cast<char*>(name->data));
                }
                // GTK hands over both the list and its strings; the paths were copied above, so
                // everything can be freed here.
                g_slist_free_full(names, g_free);
            }
            // The dialog goes away before the reply runs. GLib holds the closure while its handler
            // executes, so `reply` is still valid on the next line.
            gtk_widget_destroy(GTK_WIDGET(self));
            reply(std::move(chosen));
        }),
        reply,
        [](gpointer data, GClosure*) {
            delete static_cast<std::function<void(std::vector<std::string>)>*>(data);
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

std::function<void(std::vector<std::string>)> first_of(PathReply reply) {
    return [reply = std::move(reply)](std::vector<std::string> chosen) {
        reply(chosen.empty() ? std::nullopt : std::optional<std::string>(std::move(chosen[0])));
    };
}

}  // namespace

std::vector<std::string> label_patterns(std::string_view label) {
    // Searching from the end picks the last parentheses, so earlier ones in the label's wording do
    // no harm.
    const auto open = label.rfind('(');
    const auto close = label.rfind(')');
    std::vector<std::string> patterns;
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return patterns;
    }
    std::string_view inside = label.substr(open + 1, close - open - 1);
    while (!inside.empty()) {
        // For "*.mp4;*.mov", `end` is 5: "*.mp4" is stored and six characters are dropped. The
        // next round finds no semicolon, stores "*.mov" and stops.
        const auto end = inside.find(';');
        patterns.emplace_back(inside.substr(0, end));
        if (end == std::string_view::npos) break;
        inside.remove_prefix(end + 1);
    }
    return patterns;
}

std::vector<FileFilter> open_filters(bool video) {
    const std::string_view first =
        video ? "Video (*.mp4;*.mov;*.webm;*.m4v;*.mkv)" : "Ảnh (*.png;*.jpg;*.jpeg;*.webp;*.bmp)";
    std::vector<FileFilter> filters;
    for (const std::string_view label : {first, kAllFiles}) {
        filters.push_back({std::string(label), label_patterns(label)});
    }
    return filters;
}

std::string any_case_pattern(std::string_view pattern) {
    std::string result;
    for (const char c : pattern) {
        // std::isalpha is undefined for negative values, which the bytes of a non-ASCII character
        // can be where char is signed.
        const auto letter = static_cast<unsigned char>(c);
        if (std::isalpha(letter)) {
            result.append({'[', static_cast<char>(std::tolower(letter)),
                           static_cast<char>(std::toupper(letter)), ']'});
        } else {
            result.push_back(c);
        }
    }
    return result;
}

void choose_folder(GtkWindow* parent, PathReply reply) {
    show(
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, parent, "_Chọn", [](GtkFileChooser*) {},
        first_of(std::move(reply)));
}

void choose_files(GtkWindow* parent, bool video, FilesReply reply) {
    show(
        GTK_FILE_CHOOSER_ACTION_OPEN, parent, "_Mở",
        [video](GtkFileChooser* chooser) {
            gtk_file_chooser_set_select_multiple(chooser, TRUE);
            for (const auto& wanted : open_filters(video)) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, wanted.label.c_str());
                for (const auto& pattern : wanted.patterns) {
                    // "*.*" means every file, as it always has on Windows.
                    gtk_file_filter_add_pattern(
                        filter, pattern == "*.*" ? "*" : any_case_pattern(pattern).c_str());
                }
                // The chooser takes over the new filter's floating reference, so nothing is
                // released here.
                gtk_file_chooser_add_filter(chooser, filter);
            }
        },
        std::move(reply));
}

void choose_save_path(GtkWindow* parent, const std::string& proposed, PathReply reply) {
    show(
        GTK_FILE_CHOOSER_ACTION_SAVE, parent, "_Lưu",
        [&proposed](GtkFileChooser* chooser) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            const std::filesystem::path path(proposed);
            // "/home/a/clip.mp4" opens in "/home/a" with the name "clip.mp4"; a bare "clip.mp4"
            // has no parent, and the folder is left to GTK.
            if (path.has_parent_path()) {
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            }
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        },
        first_of(std::move(reply)));
}

}  // namespace corvane::launcher
