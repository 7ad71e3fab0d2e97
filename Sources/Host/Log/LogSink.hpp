#pragma once

#include "Host/Log/Logger.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace host {

// One rendered message; private arguments already read "<private>".
struct LogRecord {
    std::chrono::system_clock::time_point time;
    LogLevel level = LogLevel::info;
    std::string subsystem;
    std::string category;
    std::string message;
};

// Receives every message of every logger while installed. write() may be called from
// any thread at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// syslog(3) under the ident "kestovy": "[subsystem.category] message".
class SyslogSink : public LogSink {
public:
    SyslogSink();
    void write(const LogRecord& record) override;
};

// Standard error, one write per line: "HH:mm:ss.SSS [level] [subsystem.category] message",
// the time local.
class StderrSink : public LogSink {
public:
    void write(const LogRecord& record) override;
    static std::string formatLine(const LogRecord& record);
};

// The process starts with one SyslogSink installed.
void addLogSink(std::shared_ptr<LogSink> sink);
void removeLogSink(const std::shared_ptr<LogSink>& sink);

// Collects the messages logged while it exists (for tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace host
