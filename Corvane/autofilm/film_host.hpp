#pragma once

// What the automatic film uses of the local API, called directly rather than over HTTP: the
// queue switch, the task action's fresh rerun and stop, and the merge start.

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::autofilm {

struct MergeStarted {
    std::string job;  // the merge job's id
    std::string out;  // the film file, relative to the output folder
};

class FilmHost {
public:
    virtual ~FilmHost() = default;

    // Turns the runner's dispatching on.
    virtual void start_queue() = 0;
    // Whether the runner hands queued tasks out (not paused, halted or stopped).
    virtual bool dispatching() const = 0;
    // Queues the tasks again, each in a new conversation on any account.
    virtual void rerun(const std::vector<std::string>& ids) = 0;
    // Stops the tasks: queued ones stay unsent, running ones are cancelled. The runs cancelled.
    virtual std::size_t stop(const std::vector<std::string>& ids) = 0;
    // Starts merging `files` (relative to the output folder) into a video of the project
    // named after `name`. Refuses with api::HttpError.
    virtual MergeStarted start_merge(const std::string& project_id,
                                     const std::vector<std::string>& files,
                                     const std::string& name) = 0;
};

}  // namespace corvane::autofilm
