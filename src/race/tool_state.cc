#include "race/tool_state.h"

#include <string>

#include "platform/fd.h"
#include "platform/tree_copy.h"

namespace fs = std::filesystem;

void keep_tool_state(const fs::path& home, const fs::path& run_folder) noexcept {
  try {
    // The artifacts folder itself: the user named it, so a link in its own
    // path is theirs to make; what is below it is opened without following.
    fs::create_directories(run_folder.parent_path());
    Fd base = open_directory(run_folder.parent_path());
    // Emptied: nothing an earlier stress left in a folder of this name
    // stays, to be taken for this run's or to redirect its writes.
    Fd folder = open_folder_at(base, run_folder.filename().string(), Existing::empty);
    if (home.empty()) return;
    Fd home_dir = open_directory(home);
    CopyLimits limits;
    CopyOutcome outcome = copy_tree_at(home_dir, ".qmr", folder, "qmr", limits);
    std::string note = copy_cut_note(outcome, limits);
    if (!note.empty()) write_all(create_file_at(folder, kToolStateCutNote, kReadableByAll), note);
  } catch (...) {
    // Best effort: the run's report says what happened; its state is extra.
  }
}
