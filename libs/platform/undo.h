// Undoing what a half-done operation made: an operation that creates a store, a clone or a copy
// registers what it made, and those paths are removed when the operation fails (the Undo is
// destroyed without keep()) or when SIGINT, SIGTERM or SIGHUP arrives while it runs; the process
// then dies of that signal as it would have without us. A SIGKILL cannot be caught: callers pair
// this with a mark that makes a half-made result refuse to be used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace txq::platform {

class Undo {
 public:
  // Starts catching the three signals (unless the process ignores them) while any Undo lives.
  Undo();
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  // Without keep(): removes what was registered.
  ~Undo();

  // Removes the path, a directory with everything in it; links are removed, never followed.
  void remove_tree(const std::filesystem::path& path);
  // Removes everything inside the directory and keeps the directory.
  void clear_dir(const std::filesystem::path& path);
  // Puts a file back as it was: these bytes, or no file at all.
  void restore_file(const std::filesystem::path& path, std::optional<std::string> bytes);

  // The operation completed: nothing is removed, and the signals are left as they were.
  void keep();

  // Undoes now (in the order registered) and forgets what was registered.
  void run_now();

  enum class Kind { kRemoveTree, kClearDir, kRestoreFile };
  struct Action {
    Kind kind;
    std::string path;  // absolute
    std::optional<std::string> bytes;
  };

 private:
  friend struct UndoSignals;
  void add(Action action);
  void leave();

  std::vector<Action> actions_;
  Undo* outer_ = nullptr;
  bool active_ = false;
};

// Removes a path and everything under it without following links, in system calls alone (it is
// what a signal handler runs). False when something could not be removed.
bool remove_tree_now(const char* path);

}  // namespace txq::platform
