#include "platform/process.hpp"

#include "util/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvane::platform {
namespace {

constexpr std::chrono::milliseconds kReaderGrace{2000};

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

Fd open_null() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "/dev/null");
    return Fd(fd);
}

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        const auto name = line.substr(0, line.find('='));
        const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                          [&](const auto& var) { return var.first == name; });
        if (!replaced) env.emplace_back(line);
    }
    for (const auto& [name, value] : command.env)
        env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Where the program may be: argv[0] itself when it holds a slash, else argv[0] in each folder
// of PATH, in order (as execvp looks).
std::vector<std::string> program_paths(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto colon = folders.find(':', from);
        const std::string_view folder = folders.substr(from, colon - from);
        out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program);
        if (colon == std::string_view::npos) return out;
        from = colon + 1;
    }
}

// Everything the child needs, made before the fork: between the fork and the exec the child
// makes only async-signal-safe calls, since the program has other threads.
struct Launch {
    std::vector<std::string> programs;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<char*> argv_pointers;
    std::vector<char*> env_pointers;
    std::string cwd;
    unsigned open_max;  // for kernels without close_range

    explicit Launch(const Command& command)
        : programs(program_paths(command.argv[0])),
          argv(command.argv),
          env(child_environment(command)),
          argv_pointers(pointers(argv)),
          env_pointers(pointers(env)),
          cwd(command.cwd.string()),
          open_max(static_cast<unsigned>(std::max(::sysconf(_SC_OPEN_MAX), 1024L))) {}
};

// In the child: tells the parent why it could not start, and ends.
[[noreturn]] void give_up(int report, int error) {
    [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Makes `fd` the child's descriptor `target`, kept open across the exec.
bool put_at(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Closes every descriptor above the standard three but `kept` (itself above them).
void close_all_but(unsigned kept, unsigned open_max) {
    constexpr unsigned first = STDERR_FILENO + 1;
    if ((kept == first || ::close_range(first, kept - 1, 0) == 0) &&
        ::close_range(kept + 1, ~0U, 0) == 0) {
        return;
    }
    for (unsigned fd = first; fd < open_max; ++fd) {
        if (fd != kept) ::close(static_cast<int>(fd));
    }
}

// The child's side of start(), entered with every signal blocked.
[[noreturn]] void become_child(const Launch& launch, int in, int out, int err, bool own_session,
                               pid_t parent, int report) {
    if (own_session) {
        if (::setsid() < 0) give_up(report, errno);
    } else {
        // Killed when its parent ends, however that ends. A parent gone already is seen by
        // the child having been handed to another.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report, errno);
        if (::getppid() != parent) ::_exit(127);
    }
    // Ignored signals would survive the exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &default_action, nullptr);
    if (!put_at(in, STDIN_FILENO) || !put_at(out, STDOUT_FILENO) || !put_at(err, STDERR_FILENO)) {
        give_up(report, errno);
    }
    close_all_but(static_cast<unsigned>(report), launch.open_max);
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) give_up(report, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = ENOENT;
    for (const auto& program : launch.programs) {
        ::execve(program.c_str(), launch.argv_pointers.data(), launch.env_pointers.data());
        // As execvp: a program found but not allowed is remembered and the search goes on.
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            break;
        }
    }
    give_up(report, error);
}

// Starts the child with the given standard streams; every other descriptor is closed in it
// and every signal disposition is reset. A child in a session of its own may outlive the
// program; any other is killed when the thread that started it ends (a parent-death signal).
pid_t start(const Command& command, int in, int out, int err, bool own_session) {
    if (command.argv.empty()) throw std::invalid_argument("empty command");
    const Launch launch(command);
    // Closed by a successful exec; otherwise the child writes into it why it failed. Above
    // the standard three, which the child replaces.
    Pipe report = make_pipe();
    report.write = Fd(::fcntl(report.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (report.write.get() < 0) throw_errno(errno, "pipe");
    const pid_t parent = ::getpid();

    // No handler of the program may run in the child before its dispositions are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(launch, in, out, err, own_session, parent, report.write.get());
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) throw_errno(fork_error, "cannot start " + command.argv[0]);

    report.write.reset();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw_errno(error, "cannot start " + command.argv[0]);
    }
    return pid;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts the command in a session of its own with the null device for its streams (standard
// error to `error_fd` when that is open); a background thread reaps it and hands its exit
// code to `on_exit`.
pid_t start_detached(const Command& command, std::function<void(int)> on_exit, int error_fd = -1) {
    Fd null = open_null();
    const pid_t pid =
        start(command, null.get(), null.get(), error_fd >= 0 ? error_fd : null.get(), true);
    std::thread([pid, on_exit = std::move(on_exit)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        on_exit(exit_code_of(status));
    }).detach();
    return pid;
}

}  // namespace

struct Process::State {
    pid_t pid = -1;
    Fd out;
    Fd err;
    Pipe stop;  // written to make the reader give up on pipes a grandchild keeps open
    LineHandlers handlers;
    std::thread reader;

    mutable std::mutex mutex;
    std::condition_variable drained_cv;
    bool drained = false;
    std::string out_bytes;
    std::string err_bytes;
    std::optional<int> exit_code;

    void read_both();
    std::optional<int> reap(bool block);
};

namespace {

// Hands every complete line of `pending` to `on_line` (and the rest too when the stream has
// ended), keeping an unfinished line for later.
void deliver_lines(const LineHandler& on_line, std::string& pending, bool at_end) {
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(util::utf8::decode_lossy(line));
        start = nl + 1;
    }
    pending.erase(0, start);
    if (at_end && !pending.empty()) {
        on_line(util::utf8::decode_lossy(pending));
        pending.clear();
    }
}

}  // namespace

void Process::State::read_both() {
    std::string pending[2];
    const LineHandler* line_handlers[2] = {&handlers.output, &handlers.error};
    std::string* kept[2] = {&out_bytes, &err_bytes};
    bool out_open = true;
    bool err_open = true;
    char buffer[1 << 16];
    while (out_open || err_open) {
        pollfd fds[3] = {{out_open ? out.get() : -1, POLLIN, 0},
                         {err_open ? err.get() : -1, POLLIN, 0},
                         {stop.read.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            if (*line_handlers[i]) {
                pending[i].append(buffer, static_cast<std::size_t>(got));
                deliver_lines(*line_handlers[i], pending[i], false);
            } else {
                std::lock_guard lock(mutex);
                kept[i]->append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (*line_handlers[i]) deliver_lines(*line_handlers[i], pending[i], true);
    }
    std::lock_guard lock(mutex);
    drained = true;
    drained_cv.notify_all();
}

std::optional<int> Process::State::reap(bool block) {
    if (block) {
        // Wait without reaping and without the lock: the reader needs the lock meanwhile, and
        // kill() must never find the pid reaped (and perhaps reused) behind its back.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
    }
    std::lock_guard lock(mutex);
    if (exit_code) return exit_code;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) exit_code = exit_code_of(status);
    return exit_code;
}

Process::Process(const Command& command, LineHandlers handlers)
    : state_(std::make_unique<State>()) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Fd null = open_null();
    state_->stop = make_pipe();
    state_->handlers = std::move(handlers);
    state_->pid = start(command, null.get(), out.write.get(), err.write.get(), false);
    state_->out = std::move(out.read);
    state_->err = std::move(err.read);
    state_->reader = std::thread([state = state_.get()] { state->read_both(); });
}

Process::~Process() {
    if (!state_->reap(false)) {
        kill();
        state_->reap(true);
    }
    const char wake = 1;
    [[maybe_unused]] const auto ignored = ::write(state_->stop.write.get(), &wake, 1);
    state_->reader.join();
}

pid_t Process::pid() const {
    return state_->pid;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
    if (auto code = state_->reap(false)) return code;
    // Called directly: the C library header of this release lacks C linkage for it.
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0)));
    if (pidfd.get() >= 0) {
        pollfd fd{pidfd.get(), POLLIN, 0};
        while (::poll(&fd, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
        }
        return state_->reap(false);
    }
    // Kernels without pidfd: check now and then.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto code = state_->reap(false)) return code;
    }
    return std::nullopt;
}

int Process::wait() {
    return *state_->reap(true);
}

void Process::kill() {
    std::lock_guard lock(state_->mutex);
    if (!state_->exit_code) ::kill(state_->pid, SIGKILL);
}

bool Process::wait_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->drained_cv.wait_for(lock, limit, [&] { return state_->drained; });
}

std::string Process::output() const {
    std::lock_guard lock(state_->mutex);
    return util::utf8::decode_lossy(state_->out_bytes);
}

std::string Process::error_output() const {
    std::lock_guard lock(state_->mutex);
    return util::utf8::decode_lossy(state_->err_bytes);
}

Finished run(const Command& command, std::optional<std::chrono::milliseconds> limit) {
    Process child(command);
    bool timed_out = false;
    if (limit && !child.wait_for(*limit)) {
        child.kill();
        timed_out = true;
    }
    const int code = child.wait();
    child.wait_drained(kReaderGrace);
    return {code, timed_out, child.output(), child.error_output()};
}

pid_t spawn_detached(const Command& command, const std::filesystem::path& error_file) {
    Fd errors;
    if (!error_file.empty()) {
        errors = Fd(::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (errors.get() < 0) throw_errno(errno, error_file.string());
    }
    return start_detached(
        command, [](int) {}, errors.get());
}

std::optional<int> run_detached(const Command& command, std::chrono::milliseconds limit) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<int> exit_code;
    };
    auto outcome = std::make_shared<Outcome>();
    start_detached(command, [outcome](int code) {
        std::lock_guard lock(outcome->mutex);
        outcome->exit_code = code;
        outcome->ended.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    outcome->ended.wait_for(lock, limit, [&] { return outcome->exit_code.has_value(); });
    return outcome->exit_code;
}

}  // namespace corvane::platform
