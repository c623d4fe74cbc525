/*
 * Reports file tracing as absent from this platform; a caller that mounts or records all the same
 * gets a std::logic_error.
 */
#include "platform/file_trace_recorder.h"

#include <stdexcept>

FileTraceSupport enter_file_trace_namespace() { return {FileTraceLack::not_on_this_platform, {}}; }

void mount_own_file_system(const std::filesystem::path&) {
  throw std::logic_error("Windows has no file system of a process's own");
}

bool detach_own_file_system(const std::filesystem::path&) noexcept { return false; }

struct FileTraceRecording::State {};

FileTraceRecording::FileTraceRecording(const std::filesystem::path&, std::size_t, Interruption) {
  throw std::logic_error("Windows has no fanotify");
}

// The constructor above throws, so it leaves no object to destroy or stop.
FileTraceRecording::~FileTraceRecording() = default;

RecordedOperations FileTraceRecording::stop() { return {}; }
