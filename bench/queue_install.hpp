#pragma once

// A temporary install with its database open, to which fill_queue() adds a long queue:
// 10,000 queued tasks in 20 projects (a third of them videos, 300-character prompts) and 50
// usable accounts of 2 image and 2 video threads each, no total limit. Removed at the end.

#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::bench {

class QueueInstall {
public:
    static constexpr int kTasks = 10'000;
    static constexpr int kAccounts = 50;
    static constexpr int kProjects = 20;
    // Every slot of every account.
    static constexpr int kSlots = kAccounts * 4;

    QueueInstall() {
        std::filesystem::create_directories(base_);
        paths::Inputs inputs;
        inputs.base = base_;
        db::open(paths::load(inputs).DB_FILE);
        db::set_setting("max_total_threads", "0");
        db::set_setting("output_dir", (base_ / "out").string());
    }
    ~QueueInstall() {
        db::detach();
        std::filesystem::remove_all(base_);
    }
    QueueInstall(const QueueInstall&) = delete;
    QueueInstall& operator=(const QueueInstall&) = delete;

    std::filesystem::path database() const { return paths::get().DB_FILE; }

    void fill_queue() const {
        std::vector<db::Args> projects, accounts, tasks;
        for (int i = 0; i < kProjects; ++i) {
            projects.push_back({numbered("p", i), numbered("Dự án ", i), 1.0});
        }
        for (int i = 0; i < kAccounts; ++i) {
            accounts.push_back({numbered("a", i), i, numbered("Tài khoản ", i), 1.0});
        }
        const std::string refs = R"([{"path": "/tmp/ref.png", "role": "ref", "label": ""}])";
        for (int i = 0; i < kTasks; ++i) {
            const char* kind = i % 3 == 0 ? "video" : "image";
            tasks.push_back({numbered("t", i), numbered("p", i % kProjects), i, kind,
                             std::string(300, 'x'), refs});
        }
        db::many("INSERT INTO projects(id, name, created_at) VALUES(?, ?, ?)", projects);
        db::many("INSERT INTO accounts(id, seq, name, created_at) VALUES(?, ?, ?, ?)", accounts);
        db::many(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, "
            "message, created_at, updated_at) VALUES(?, ?, ?, ?, ?, '9:16', ?, 'queued', "
            "'Chờ chạy', 1, 1)",
            tasks);
    }

private:
    // Appended rather than `"p" + std::to_string(i)`, which GCC 12 at -O3 takes for an
    // overflowing copy (a false -Wstringop-overflow).
    static std::string numbered(std::string prefix, int i) {
        return prefix.append(std::to_string(i));
    }

    const std::filesystem::path base_ =
        std::filesystem::temp_directory_path() / numbered("corvane-queue-", ::getpid());
};

}  // namespace corvane::bench
