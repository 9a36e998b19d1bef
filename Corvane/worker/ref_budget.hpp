#pragma once

// What the task service learns of reference files before it creates or changes a task: whether
// each names something other than a regular file, and whether a prompt's images fit one Muse
// message. It looks at their sizes only; it never opens them.

#include "db/task_rows.hpp"

#include <string>
#include <vector>

namespace corvane::worker {

// One prompt of a request as the budget sees it.
struct BudgetItem {
    std::string label;  // names the prompt to the user: "#3"
    std::string prompt;
    std::vector<db::RefItem> refs;
};

// Each prompt's images (its references that are not videos) against REF_BUDGET, or against
// IMG_BUDGET_WITH_VIDEO when the prompt has a reference video; exactly the budget passes,
// and a path that names no file weighs nothing. When any prompt is over, refuses with a
// ValidationError carrying the RefTooBig record as its detail.
void check_ref_size(const std::vector<BudgetItem>& items);

// Refuses (ValidationError) a reference that names something other than a regular file: the
// send reads each one whole, and a device, a pipe or a folder must never reach it. A path that
// names nothing passes: it weighs nothing in the budget, and the send leaves it out.
void require_regular_file(const std::string& path);

}  // namespace corvane::worker
