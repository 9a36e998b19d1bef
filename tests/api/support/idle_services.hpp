#pragma once

#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <boost/asio/io_context.hpp>

namespace corvane::test {

// The services of a local API that queues no task: its runner never makes a client.
struct IdleServices {
    explicit IdleServices(boost::asio::io_context& loop) : runner(loop, {}), tasks(runner) {}

    worker::Runner runner;
    worker::TaskService tasks;
};

}  // namespace corvane::test
