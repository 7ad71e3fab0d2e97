/*
 * Keeps a process-wide list of log sinks and passes each rendered record to all of them, with
 * syslog, standard error and an in-memory capture as the sinks defined here. The registry holds
 * the list behind a shared pointer that add and remove swap for an edited copy under the mutex,
 * while dispatch copies that pointer under the lock and writes outside it. So a sink removed
 * during a dispatch still gets the records already being written. LogCapture installs its sink
 * when constructed and removes it when destroyed, so it collects only the records logged between
 * the two.
 */
#include "Host/Log/LogSink.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace host {

namespace {

using SinkList = std::vector<std::shared_ptr<LogSink>>;

struct Registry {
    std::mutex mutex;
    // Replaced as a whole on change, so writers take a snapshot without holding the lock
    // while sinks do their I/O.
    std::shared_ptr<const SinkList> sinks =
        std::make_shared<const SinkList>(SinkList{std::make_shared<SyslogSink>()});
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives loggers used during exit
    return *instance;
}

// LogLevel::fault maps to LOG_CRIT; a value outside the enumerators falls through to LOG_INFO.
int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

}  // namespace

namespace detail {
// The local shared pointer keeps the snapshot alive even if addLogSink or removeLogSink replaces
// the list meanwhile. Sinks are written in the order they were added. An exception from a sink
// skips the sinks after it and reaches the caller, which Logger::log catches.
void dispatchLogRecord(const LogRecord& record) {
    std::shared_ptr<const SinkList> sinks;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        sinks = r.sinks;
    }
    for (const auto& sink : *sinks) sink->write(record);
}
}  // namespace detail

// A null sink is ignored. Adding the same sink twice makes it receive each record twice.
void addLogSink(std::shared_ptr<LogSink> sink) {
    if (!sink) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto next = std::make_shared<SinkList>(*r.sinks);
    next->push_back(std::move(sink));
    r.sinks = std::move(next);
}

// std::erase removes every entry holding this pointer. A sink that is not installed leaves the
// list unchanged in content, though it is still replaced by a copy.
void removeLogSink(const std::shared_ptr<LogSink>& sink) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto next = std::make_shared<SinkList>(*r.sinks);
    std::erase(*next, sink);
    r.sinks = std::move(next);
}

// openlog runs once per process however many SyslogSinks are built. LOG_PID adds the process id to
// each message.
SyslogSink::SyslogSink() {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("kestovy", LOG_PID, LOG_USER); });
}

void SyslogSink::write(const LogRecord& record) {
    ::syslog(syslogPriority(record.level), "[%s.%s] %s", record.subsystem.c_str(),
             record.category.c_str(), record.message.c_str());
}

// Seconds and milliseconds are both floored from the same epoch offset. For a record 1.2345 s
// after a whole minute, seconds ends in 01 and milliseconds is 234, giving "hh:mm:01.234". That is
// 12 characters plus the terminator, which fits the 16-byte buffer.
std::string StderrSink::formatLine(const LogRecord& record) {
    const auto sinceEpoch = record.time.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(milliseconds));
    std::string line = time;
    line += " [";
    line += logLevelName(record.level);
    line += "] [";
    line += record.subsystem;
    line += '.';
    line += record.category;
    line += "] ";
    line += record.message;
    line += '\n';
    return line;
}

// The whole line is built first so it normally leaves in one write call. A partial write continues
// from the new offset, EINTR retries, and any other error drops the rest of the line silently.
void StderrSink::write(const LogRecord& record) {
    const std::string line = formatLine(record);
    size_t offset = 0;
    while (offset < line.size()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + offset, line.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        offset += static_cast<size_t>(written);
    }
}

// The mutex is needed because write may be called from several threads at once. records() returns
// a copy, so callers can read it while logging continues.
class LogCapture::Sink : public LogSink {
public:
    void write(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { addLogSink(sink_); }

LogCapture::~LogCapture() { removeLogSink(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

}  // namespace host
