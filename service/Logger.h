#pragma once
// The service log: one process-wide spdlog logger with a rotating file
// handler that several processes may share, and an optional console handler.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "service/LogFile.h"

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
/// Every write and rotation happens under the lock that all processes
/// logging to the file share (LogFile), so processes sharing the file never
/// rotate twice or write into a file another process has just moved away.
///
/// path.1 is always the newest backup, so a rotation renames each backup
/// there is, oldest first: keeping the names costs that. log.backupCount
/// bounds it, and folded ERROR bursts keep rotations rare.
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
    void rotate();

    std::size_t maxBytes_;
    int maxBackups_;
    LogFile file_;
};

/// Folds bursts of one ERROR text: beyond kLinesPerInterval lines of the same
/// text within one interval (a second), the rest are counted, not written,
/// and one line "TEXT … repeated N times" says so once the interval has
/// ended. Below that rate every line is written as it comes. Not thread-safe:
/// the Logger guards it.
class LineFold {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kLinesPerInterval = 20;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);
    /// Texts followed at once; beyond them a new text is written unfolded.
    static constexpr std::size_t kMaxTexts = 256;

    /// Whether `text`, arriving at `now`, is written. When it opens a new
    /// interval of a text whose last one folded lines, that one's summary
    /// line goes to `due`, to be written first.
    bool admit(const std::string& text, Clock::time_point now, std::vector<std::string>& due);
    /// The summary lines of the folded intervals that have ended by `now`;
    /// their texts are forgotten.
    std::vector<std::string> expire(Clock::time_point now);
    /// When the first folded interval ends; none while nothing is folded.
    std::optional<Clock::time_point> nextEnd() const;

    /// "TEXT … repeated N times".
    static std::string summary(std::string_view text, std::size_t folded);

  private:
    struct Interval {
        Clock::time_point start;
        std::size_t lines = 0;
        std::size_t folded = 0;
    };
    std::map<std::string, Interval, std::less<>> texts_;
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
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// One ERROR line; control characters in `message` are written escaped
    /// (see escapeControls), so no text can start a line of its own. A burst
    /// of one text is folded (LineFold).
    void log(std::string_view message) const;
    /// One WARNING line, escaped as log() escapes.
    void log_warning(std::string_view message) const;
    /// One DEBUG line whose message is ('text',).
    void log_debug(std::string_view text) const;
    /// One INFO line, written whatever the configured level: the few lines
    /// that say what runs (the start-up line) belong in every log.
    void log_info(std::string_view message) const;

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  private:
    /// Writes the summaries of folded bursts as their intervals end.
    void writeFoldedSummaries(const std::stop_token& stop) const;

    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex foldMutex_;
    mutable LineFold fold_;
    mutable std::condition_variable_any folded_;
    mutable std::jthread summaries_;  // started with the first folded line
};

}  // namespace kaveli::service
