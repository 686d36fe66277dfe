/*
 * Turns log messages into lines of the form "time | LEVEL | text" and writes them to a
 * size-rotated file and, if configured, to the console. Logger cleans or quotes the text first, so
 * that line breaks and control characters in client data cannot split or forge a line. Error texts
 * then pass LineFold, which counts repeats and holds back those over its limit; a background
 * thread or the next admitted line reports how many were held back. The fold state is shared by
 * the logging threads and that background thread under foldMutex_, while the file is shared with
 * other processes under the lock of LogFile. The destructor stops the thread before it writes the
 * counts still owed.
 */
#include "service/Logger.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "service/Config.h"
#include "transport/Utf8.h"

namespace kaveli::service {

namespace {

// Trace shares the DEBUG label, and values outside the listed levels, such as off, give NOTSET.
std::string_view levelText(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

/// Non-ASCII code points that are not printable: controls, separators other
/// than the plain space, format characters and private use.
bool isNonPrintable(std::uint32_t cp) {
    // The first range takes in the ASCII controls too; quoteText has already handled newline,
    // carriage return and tab when it asks here.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F))
        return true;
    if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || cp == 0x061C ||
        cp == 0x180E)
        return true;
    if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x06DD || cp == 0x070F || cp == 0x08E2) return true;
    if ((cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return true;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp >= 0xE0000 && cp <= 0xE007F))
        return true;
    return false;
}

}  // namespace

std::string formatLogLine(const spdlog::details::log_msg& msg) {
    using namespace std::chrono;
    const auto since = msg.time.time_since_epoch();
    // The type needs its full qualification because the variable of the same name hides it from
    // its own declaration onward.
    const std::time_t seconds = duration_cast<std::chrono::seconds>(since).count();
    const auto millis = duration_cast<milliseconds>(since).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Milliseconds are padded to three digits, so 7 ms gives ",007" and stamps of equal length
    // sort as text.
    std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(millis));
    std::string line(stamp);
    line += " | ";
    line += levelText(msg.level);
    line += " | ";
    // The payload is a view with a length and need not end in a null byte, hence the explicit
    // size.
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    return line;
}

// Names match exactly and in upper case. Anything else, "INFO" included, selects the error level;
// log_info lines still appear because they bypass the filter.
spdlog::level::level_enum levelFromName(std::string_view name) {
    if (name == "DEBUG") return spdlog::level::debug;
    if (name == "WARNING") return spdlog::level::warn;
    return spdlog::level::err;
}

std::string quoteText(std::string_view text) {
    const bool hasSingle = text.find('\'') != std::string_view::npos;
    const bool hasDouble = text.find('"') != std::string_view::npos;
    // Double quotes are used just when the text holds a single quote and no double one: it's
    // becomes "it's". A text with both kinds is put in single quotes, and its single quotes get a
    // backslash.
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, length] = decodeUtf8At(text, i);
        if (length == 0) {
            // Not UTF-8: show the byte's value rather than pass it on.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            out += escape;
            // A length of 0 would leave the loop at the same byte forever, so a bad byte is
            // stepped over here by one.
            ++i;
            continue;
        }
        if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (isNonPrintable(cp)) {
            char escape[16];
            if (cp < 0x100)
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            else if (cp < 0x10000)
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            else
                std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(cp));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += quote;
    return out;
}

namespace {

/// Where a cut after `maxBytes` bytes ends: at the start of a UTF-8 character,
/// so that the cut leaves valid text.
std::size_t cutEnd(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // text[end] is the first byte dropped; while it is a continuation byte (10xxxxxx) the cut
    // moves back. For "aé" (61 C3 A9) and a limit of 2, byte 2 is A9, so the cut falls at 1 and
    // the whole é goes.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

std::string cutText(std::string_view text, std::size_t maxBytes) {
    const std::size_t end = cutEnd(text, maxBytes);
    std::string out(text.substr(0, end));
    if (end < text.size()) out += "...";
    return out;
}

std::string escapeControls(std::string_view text, std::size_t maxBytes) {
    // The limit counts input bytes, so the result can be longer than maxBytes once escapes and the
    // dots are added.
    const std::size_t end = cutEnd(text, maxBytes);
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else {
            // Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole.
            out += static_cast<char>(c);
        }
    }
    if (end < text.size()) out += "...";
    return out;
}

std::string bracketed(std::string_view text) {
    return "(" + quoteText(text) + ",)";
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t maxBytes, int maxBackups)
    : maxBytes_(maxBytes), maxBackups_(maxBackups), file_(std::move(path)) {}

void RotatingFileSink::rotate() {
    const std::string path = file_.path().string();
    const auto backup = [&](int n) { return path + "." + std::to_string(n); };
    // Backups are kept contiguous (1..n), so only the existing ones move.
    int highest = 0;
    while (highest < maxBackups_ && std::filesystem::exists(backup(highest + 1))) ++highest;
    // A full set gives up its oldest backup. With a maximum of 3 and .1 to .3 present, .3 is
    // removed, .2 becomes .3, .1 becomes .2 and the live file becomes .1.
    if (highest == maxBackups_) {
        std::filesystem::remove(backup(maxBackups_));
        --highest;
    }
    // Runs from the highest number down, since each rename needs its target name to be free
    // already.
    for (int n = highest; n >= 1; --n) std::filesystem::rename(backup(n), backup(n + 1));
    if (maxBackups_ > 0)
        std::filesystem::rename(file_.path(), backup(1));
    else
        std::filesystem::remove(file_.path());
    // The open handle still belongs to the file just moved or removed; without this, later lines
    // would go there.
    file_.reopen();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = formatLogLine(msg);
    // The size check, the rotation and the write share one hold of the lock, so two processes
    // cannot both rotate for the same full file.
    file_.lock();
    try {
        // Must come before the size check: another process may have rotated while this one waited,
        // and the size would then be that of a backup.
        file_.reopenIfMoved();
        // Checked before writing, so a line is not split between files and the file may pass
        // maxBytes_ by up to one line.
        if (file_.size() >= maxBytes_) rotate();
        file_.write(line);
    } catch (...) {
        file_.unlock();
        throw;
    }
    file_.unlock();
}

// Returns whether the caller should write the line, and adds to `due` the summary of an interval
// that has ended. With a limit of 3 lines, calls one to three return true; the fourth and fifth
// return false and leave a folded count of 2.
bool LineFold::admit(const std::string& text, Clock::time_point now,
                     std::vector<std::string>& due) {
    auto found = texts_.find(text);
    if (found == texts_.end()) {
        if (texts_.size() >= kMaxTexts) {
            // Forget the texts whose interval ended without folding anything.
            std::erase_if(texts_, [&](const auto& entry) {
                // Texts with a folded count stay, because their summary is still owed.
                return entry.second.folded == 0 && now - entry.second.start >= kInterval;
            });
            // With the table still full, a new text is written but not counted, so memory stays
            // bounded and no message is lost.
            if (texts_.size() >= kMaxTexts) return true;
        }
        found = texts_.emplace(text, Interval{now, 0, 0}).first;
    }
    Interval& interval = found->second;
    if (now - interval.start >= kInterval) {
        if (interval.folded > 0) due.push_back(summary(text, interval.folded));
        interval = Interval{now, 0, 0};
    }
    if (++interval.lines <= kLinesPerInterval) return true;
    ++interval.folded;
    return false;
}

// Removes the texts whose interval has ended by `now` and returns summaries for those with folded
// lines; the others go silently.
std::vector<std::string> LineFold::expire(Clock::time_point now) {
    std::vector<std::string> due;
    for (auto it = texts_.begin(); it != texts_.end();) {
        if (now - it->second.start < kInterval) {
            ++it;
            continue;
        }
        if (it->second.folded > 0) due.push_back(summary(it->first, it->second.folded));
        it = texts_.erase(it);
    }
    return due;
}

// Considers just the texts that owe a summary, so an empty result means there is nothing to wait
// for.
std::optional<LineFold::Clock::time_point> LineFold::nextEnd() const {
    std::optional<Clock::time_point> first;
    for (const auto& [text, interval] : texts_) {
        if (interval.folded > 0 && (!first || interval.start + kInterval < *first))
            first = interval.start + kInterval;
    }
    return first;
}

std::string LineFold::summary(std::string_view text, std::size_t folded) {
    return std::string(text) + " … repeated " + std::to_string(folded) + " times";
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = formatLogLine(msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe or file is buffered in blocks, so each line is flushed to show at once.
    std::fflush(stdout);
}

void ConsoleSink::flush_() {
    std::fflush(stdout);
}

Logger::Logger(const Config& cfg) {
    const std::filesystem::path path(cfg.logPath);
    std::filesystem::create_directories(path.parent_path());
    const auto level = levelFromName(cfg.logLevel);
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(
        std::make_shared<RotatingFileSink>(path, RotatingFileSink::kMaxBytes, cfg.logBackupCount));
    if (cfg.showLog) sinks.push_back(std::make_shared<ConsoleSink>());
    for (auto& sink : sinks) sink->set_level(level);
    logger_ = std::make_shared<spdlog::logger>("kaveli", sinks.begin(), sinks.end());
    logger_->set_level(level);
    // Trace is the lowest level, so each line logged through the logger is flushed.
    logger_->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
}

Logger::~Logger() {
    if (summaries_.joinable()) {
        // The thread must end before foldMutex_ is taken below: it needs that mutex to leave its
        // wait, so joining while holding it would deadlock.
        summaries_.request_stop();
        summaries_.join();
    }
    // What was folded last is said before the log closes.
    std::lock_guard lock(foldMutex_);
    // Moving the time forward by one interval makes even an interval begun just now count as
    // ended.
    for (const std::string& line : fold_.expire(LineFold::Clock::now() + LineFold::kInterval))
        logger_->error("{}", line);
}

void Logger::log(std::string_view message) const {
    // The escaped and cut text is also the folding key, so messages that differ only after the cut
    // are counted together.
    const std::string text = escapeControls(message);
    std::vector<std::string> due;
    bool write = true;
    {
        std::lock_guard lock(foldMutex_);
        write = fold_.admit(text, LineFold::Clock::now(), due);
        if (!write) {
            // The thread starts with the first folded line; the check runs under foldMutex_, so
            // two callers cannot both start one.
            if (!summaries_.joinable())
                summaries_ = std::jthread(
                    [this](const std::stop_token& stop) { writeFoldedSummaries(stop); });
            folded_.notify_one();
        }
    }
    // Written after the mutex is released, so slow output does not hold up other callers, and
    // before the new line, since the repeats came first. The "{}" format keeps braces in a message
    // from being read as placeholders.
    for (const std::string& line : due) logger_->error("{}", line);
    if (write) logger_->error("{}", text);
}

void Logger::writeFoldedSummaries(const std::stop_token& stop) const {
    std::unique_lock lock(foldMutex_);
    while (!stop.stop_requested()) {
        const auto end = fold_.nextEnd();
        if (!end) {
            folded_.wait(lock, stop, [this] { return fold_.nextEnd().has_value(); });
            continue;
        }
        // Only the time or the stop ends this wait: a line folded meanwhile
        // ends its own interval later than this one.
        folded_.wait_until(lock, stop, *end, [] { return false; });
        // Summaries still owed at a stop are left to the destructor, which writes them after the
        // join.
        if (stop.stop_requested()) return;
        const std::vector<std::string> due = fold_.expire(LineFold::Clock::now());
        // Released during the writing so that log() can go on; the loop then asks for the next end
        // afresh, as the table may have changed.
        lock.unlock();
        for (const std::string& line : due) logger_->error("{}", line);
        lock.lock();
    }
}

void Logger::log_warning(std::string_view message) const {
    logger_->warn("{}", escapeControls(message));
}

void Logger::log_info(std::string_view message) const {
    const std::string text = escapeControls(message);
    // log_msg holds views, so the escaped text needs its own variable that lives through the loop.
    const spdlog::details::log_msg msg(logger_->name(), spdlog::level::info, text);
    // Straight to the handlers: their level filter is bypassed on purpose.
    for (const auto& sink : logger_->sinks()) sink->log(msg);
}

// Quoted by quoteText rather than escapeControls, so the text is not shortened: abc is logged as
// ('abc',).
void Logger::log_debug(std::string_view text) const {
    logger_->debug("{}", bracketed(text));
}

}  // namespace kaveli::service
