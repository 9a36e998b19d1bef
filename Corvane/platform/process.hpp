#pragma once

// Child processes: always started from an argument list (never through a shell), with
// every descriptor of ours closed in the child.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

struct Command {
    // argv[0] is a path, or a bare name looked up on PATH.
    std::vector<std::string> argv;
    // Empty: the program's own working folder.
    std::filesystem::path cwd = {};
    // Variables set or replaced in the child; the rest of the environment is inherited.
    std::vector<std::pair<std::string, std::string>> env = {};
    // Windows starts children without a console window; Linux has none to hide.
    bool no_console_window = true;
};

// What a finished child left.
struct Finished {
    int exit_code;    // the exit status, or 128 + the signal's number when a signal ended it
    bool timed_out;   // it ran past its time limit and was killed
    std::string out;  // standard output, decoded as UTF-8 with replacement characters
    std::string err;  // standard error, the same
};

using LineHandler = std::function<void(std::string_view line)>;

// A stream with a handler is given to it line by line as it arrives (decoded, without the
// line break, on the reader thread) and is not kept; a stream without one is kept whole for
// Process::output() and Process::error_output().
struct LineHandlers {
    LineHandler output = {};
    LineHandler error = {};
};

// A child with standard input from the null device and standard output and error on pipes.
// One thread drains both pipes together, so the child never stalls on a full pipe.
// The child is killed when the thread that started it ends, which covers the program ending in
// any way, a kill included (a parent-death signal, which Linux ties to the starting thread).
// So a Process lives within the thread that made it: every user waits for its child there, as
// run() does, on threads (the loop, the workers, a merge job's) that outlive that wait.
class Process {
public:
    // Starts the command; throws std::system_error when it cannot be started (for example
    // when the program does not exist).
    explicit Process(const Command& command, LineHandlers handlers = {});
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills a child that still runs, reaps it and stops the reader.
    ~Process();

    pid_t pid() const;

    // The exit code (as Finished::exit_code), or nullopt when `limit` passed first.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    int wait();
    // Sends SIGKILL to a child that has not been reaped yet. Safe from any thread.
    void kill();

    // Waits at most `limit` for the reader to reach the end of both streams; false when it
    // did not (a grandchild may hold a pipe open long after the child has ended).
    bool wait_drained(std::chrono::milliseconds limit);

    // The kept streams as read so far, decoded as UTF-8 with replacement characters.
    std::string output() const;
    std::string error_output() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs the command to its end and returns both streams. With a limit, a child still running
// then is killed and reaped, and `timed_out` is set.
Finished run(const Command& command, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts the command in a session of its own, with the null device for its standard streams
// (standard error into the new file `error_file` instead, when one is given: a file holds
// nothing up, even once the program has ended), and does not wait for it: it may outlive the
// program. A background thread reaps it if it ends first. Throws std::system_error when it
// cannot be started.
pid_t spawn_detached(const Command& command, const std::filesystem::path& error_file = {});

// Starts the command as spawn_detached does and waits at most `limit` for it to end: its exit
// code (as Finished::exit_code), or nullopt when it still runs then; it goes on and is reaped
// in the background. Throws std::system_error when it cannot be started.
std::optional<int> run_detached(const Command& command, std::chrono::milliseconds limit);

}  // namespace corvane::platform
