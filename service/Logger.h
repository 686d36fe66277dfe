#pragma once
// The service log: one process-wide spdlog logger with a rotating file
// handler that several processes may share, and an optional console handler.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "transport/UniqueFd.h"

namespace kaveli::service {

struct Config;

/// "2024-05-01 09:30:12,345 | DEBUG | message" (local time).
std::string formatLogLine(const spdlog::details::log_msg& msg);

/// The level that log.logLevel selects: "DEBUG" and "WARNING" (exactly);
/// anything else selects ERROR.
spdlog::level::level_enum levelFromName(std::string_view name);

/// A text quoted the way the service log shows it: single quotes, or double
/// quotes when it holds a single quote and no double quote; backslash and the
/// enclosing quote escaped, \n \r \t, other non-printable characters as
/// \xNN, \uNNNN or \UNNNNNNNN; printable non-ASCII characters unchanged.
std::string quoteText(std::string_view text);

/// `text` with every control character (C0, DEL) written as an escape: \n,
/// \r, \t, otherwise \xNN (\x1b for ESC); a backslash stays as it is. Cut
/// after `maxBytes` bytes (at a character boundary) with "..." appended.
std::string escapeControls(std::string_view text, std::size_t maxBytes = std::string_view::npos);

/// `text` cut after `maxBytes` bytes at a character boundary, with "..."
/// appended when anything was cut; unchanged otherwise.
std::string cutText(std::string_view text, std::size_t maxBytes);

/// The bracketed form of one argument: ('text',).
std::string bracketed(std::string_view text);

/// Appends lines to a file and rotates it once it has reached `maxBytes`:
/// path -> path.1, path.1 -> path.2, ..., at most `maxBackups` backups.
/// Every write and rotation happens under an advisory lock (flock) on the
/// log's directory, so processes sharing the file never rotate twice or write
/// into a file another process has just moved away.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr std::size_t kMaxBytes = 5120000;
    static constexpr int kMaxBackups = 99999;

    explicit RotatingFileSink(std::filesystem::path path, std::size_t maxBytes = kMaxBytes,
                              int maxBackups = kMaxBackups);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    void reopenIfMoved();
    void rotate();
    void openFile();

    std::filesystem::path path_;
    std::size_t maxBytes_;
    int maxBackups_;
    UniqueFd dirFd_;  // the directory, held open for the rotation lock
    UniqueFd fd_;
};

/// Writes lines to standard output in the same format.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
};

/// The service Logger, created once at start-up. It becomes spdlog's default
/// logger, so other components' messages pass through the same handlers.
class Logger {
  public:
    /// Creates the log directory when missing, then the handlers.
    explicit Logger(const Config& cfg);

    /// One ERROR line; control characters in `message` are written escaped
    /// (see escapeControls), so no text can start a line of its own.
    void log(std::string_view message) const;
    /// One DEBUG line whose message is ('text',).
    void log_debug(std::string_view text) const;
    /// One INFO line, written whatever the configured level: the few lines
    /// that say what runs (the start-up line) belong in every log.
    void log_info(std::string_view message) const;

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kaveli::service
