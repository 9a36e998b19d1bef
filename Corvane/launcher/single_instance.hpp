#pragma once

// One instance per data folder: the instance that runs holds a lock on a file in it for its
// whole life, taken before the database is opened, so that a start on another port cannot
// open the same database and take the running instance's tasks back into the queue.

#include "platform/file_lock.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::launcher {

// The data folder for this process; none while another instance has it.
std::optional<platform::FileLock> lock_data_folder(const std::filesystem::path& data);

// The same after an update, once the previous instance has let the port go: waits for it to
// let the data folder go too, up to 200 tries, 0.1 s apart, as for the port.
std::optional<platform::FileLock> wait_for_data_folder(const std::filesystem::path& data);

// What a start that finds the data folder taken says before it ends.
std::string data_folder_taken(const std::filesystem::path& data);

}  // namespace corvane::launcher
