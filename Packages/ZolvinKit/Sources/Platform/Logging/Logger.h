#pragma once
// Logging in place of the unified system log: one logger per subsystem and
// category, five levels, format strings written as the system log writes
// them. Lines go to a sink when one is installed, else to the systemd
// journal when one is running (subsystem and category as the fields
// SUBSYSTEM and CATEGORY), else to standard error as "LEVEL: MESSAGE".
//
// Format strings: "%{public}s" is replaced by the next argument;
// "%{private}s" and "%s" consume an argument and show "<private>", because
// only arguments marked public may appear in a log; "%%" is a percent sign.
// Never pass a secret as a public argument.

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zk {

enum class LogLevel { debug, info, default_, error, fault };

const char* levelName(LogLevel level);

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::default_;
    std::string message;
};

// Called for every line while installed, from the logging thread; must be
// thread-safe.
using LogSink = std::function<void(const LogRecord&)>;

// Installs a process-wide sink (null removes it) and returns the previous.
LogSink installLogSink(LogSink sink);

// Installs a sink for the lifetime of the object, then puts the previous one
// back.
class ScopedLogSink {
  public:
    explicit ScopedLogSink(LogSink sink) : previous_(installLogSink(std::move(sink))) {}
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;
    ~ScopedLogSink() { installLogSink(std::move(previous_)); }

  private:
    LogSink previous_;
};

// The format filled with the arguments by the rules above. Missing
// arguments show as nothing; extra ones are ignored.
std::string formatLogMessage(std::string_view format, std::span<const std::string_view> args);
inline std::string formatLogMessage(std::string_view format,
                                    std::initializer_list<std::string_view> args) {
    return formatLogMessage(format, std::span<const std::string_view>(args.begin(), args.size()));
}

// `text` made safe for one line of a text sink (a terminal, a log file):
// backslash, line breaks, tab and every other control character (C0 and
// DEL; ESC included, so no terminal sequence gets through) are written as
// escapes: \\ \n \r \t \xHH, and the C1 controls U+0080 to U+009F as
// \u00HH. Every other byte passes unchanged.
//   escapeControlCharacters("a\n\x1b[2Jb") == "a\\n\\x1b[2Jb"
std::string escapeControlCharacters(std::string_view text);

// The line every text sink writes for a record: "LEVEL: MESSAGE\n", the
// message escaped as above, so that text from outside (a service's error
// message) can never forge a line of its own or drive a terminal.
std::string formatLogLine(const LogRecord& record);

// The reverse-DNS identifier of the extension, fixed when it is built.
std::string_view subsystemIdentifier();

// Immutable; safe to use from any thread.
class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string_view format,
             std::initializer_list<std::string_view> args = {}) const;

    template <typename... Args>
    void debug(std::string_view format, const Args&... args) const {
        log(LogLevel::debug, format, {std::string_view(args)...});
    }
    template <typename... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::info, format, {std::string_view(args)...});
    }
    // The default level.
    template <typename... Args>
    void notice(std::string_view format, const Args&... args) const {
        log(LogLevel::default_, format, {std::string_view(args)...});
    }
    template <typename... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::error, format, {std::string_view(args)...});
    }
    template <typename... Args>
    void fault(std::string_view format, const Args&... args) const {
        log(LogLevel::fault, format, {std::string_view(args)...});
    }

  private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace zk
