/*
 * Turns the probe's lack into words for a report, adding the system's own detail only to the lacks
 * that pass through with_detail.
 */
#include "platform/file_trace_recorder.h"

std::string file_trace_lack_text(const FileTraceSupport& support) {
  // An empty detail leaves the text without a dangling colon.
  const auto with_detail = [&](std::string text) {
    return support.detail.empty() ? text : text + ": " + support.detail;
  };
  switch (support.lack) {
    case FileTraceLack::none: return "fanotify";
    case FileTraceLack::needs_root: return "needs root";
    case FileTraceLack::no_fanotify: return with_detail("the kernel has no fanotify with names and targets");
    case FileTraceLack::no_rename_events: return "the kernel has no FAN_RENAME";
    case FileTraceLack::no_mount_namespace: return with_detail("no private mount namespace");
    case FileTraceLack::no_tmpfs: return with_detail("cannot mount a tmpfs");
    case FileTraceLack::no_mark: return with_detail("fanotify cannot watch a tmpfs");
    case FileTraceLack::not_on_this_platform: return "Windows has no fanotify";
  }
  // Reached only by a value outside the enumerators, as each has its case above.
  return "unknown";
}
