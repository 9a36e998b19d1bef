#pragma once

// Where the simulated service keeps its state: "state.json" and the file blobs under
// "files", in one folder. Reads happen once, when the service starts; writes go to a thread
// of their own in the order they were asked for, so the service's loop never waits on disk.

#include "model.hpp"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace corvane::musesim {

namespace fs = std::filesystem;

class Storage {
public:
    using Blob = std::shared_ptr<const std::string>;

    // Loads the folder's state and blobs, or starts empty; creates the folder.
    explicit Storage(fs::path dir);
    // Waits for the writes still queued.
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const fs::path dir;

    // The state as it was loaded.
    State load() const;
    void save(const State& state);

    // Keeps bytes under a new name and gives the name.
    std::string put(std::string name, std::string bytes);
    // The bytes of a blob; an empty one when there is no such blob.
    Blob blob(const std::string& name) const;

private:
    State loaded_;
    std::map<std::string, Blob> blobs_;
    boost::asio::thread_pool writer_{1};
};

}  // namespace corvane::musesim
