/*
 * Hands out named spdlog loggers that all write through one shared distributing sink, so replacing
 * that sink's target redirects every logger at once, including those already handed out. The sink
 * is built on first use, with standard error as its target.
 */
#include "util/diagnostic_log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace corvane::util::diag {
namespace {

// Level names as the log has always written them.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    // The flag holds no state, so a new object is a complete copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARNING";
            case spdlog::level::err:
                return "ERROR";
            case spdlog::level::critical:
                return "CRITICAL";
            default:
                return "NOTSET";
        }
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before the pattern is set, because set_pattern compiles the pattern
    // at once and looks up custom flags then.
    formatter->add_flag<LevelName>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e %n %*: %v");
    return formatter;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
    static const auto sink = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        dist->set_formatter(make_formatter());
        return dist;
    }();
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& component) {
    static std::mutex mutex;
    // Lookup and registration must be one step: register_logger throws if another thread has
    // registered the same name in between.
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(component)) return existing;
    auto created = std::make_shared<spdlog::logger>(component, shared_sink());
    created->set_level(spdlog::level::warn);
    // Same level as the filter above, so each record let through is flushed at once.
    created->flush_on(spdlog::level::warn);
    spdlog::register_logger(created);
    return created;
}

void write_to(spdlog::sink_ptr sink) {
    auto dist = shared_sink();
    dist->set_sinks({std::move(sink)});
    // Must follow set_sinks: the distributing sink passes a formatter on to the sinks it holds at
    // that moment.
    dist->set_formatter(make_formatter());
}

}  // namespace corvane::util::diag
