/*
 * Fills a format string into a record and delivers it to one destination: the installed sink, else
 * the journal, else standard error. Private arguments are replaced while the message is built, so
 * no destination receives them. Control characters are escaped only on the way to standard error;
 * a sink and the journal get the message as formatted. The sink slot is shared by the whole
 * process, while a logger itself holds just its two names.
 */
#include "Logging/Logger.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "Foundation/SharedSlot.h"

#ifndef ZOLVIN_SUBSYSTEM
#error "ZOLVIN_SUBSYSTEM must be defined by the build"
#endif

namespace zk {

namespace {

// The installed sink. A sink runs without the slot's lock, so that it may log
// or swap sinks.
SharedSlot<LogSink>& sinkSlot() {
    // Created on first use, which C++ makes thread-safe, so logging also works from the static
    // initialisers of other files.
    static SharedSlot<LogSink> slot;
    return slot;
}

bool journalRunning() {
    // Decided once: the journal's socket does not come and go while a
    // provider runs.
    static const bool running = access("/run/systemd/journal/socket", W_OK) == 0;
    return running;
}

// Syslog numbers fall as severity rises. The default level becomes LOG_NOTICE, between info and
// error; no level maps to LOG_WARNING.
int priority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::default_:
            return LOG_NOTICE;
        case LogLevel::error:
            return LOG_ERR;
        case LogLevel::fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// The subsystem is sent twice, as a field of its own and as the identifier that journalctl -t
// selects by. The closing nullptr ends the variable argument list.
void writeToJournal(const LogRecord& record) {
    // Every value goes through "%s": none of them is ever a format.
    sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%i", priority(record.level),
                    "SUBSYSTEM=%s", record.subsystem.c_str(), "CATEGORY=%s",
                    record.category.c_str(), "SYSLOG_IDENTIFIER=%s", record.subsystem.c_str(),
                    nullptr);
}

void writeToStandardError(const LogRecord& record) {
    std::string line = formatLogLine(record);
    // One write per line so that lines of several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::default_:
            return "default";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "default";
}

// ScopedLogSink keeps the returned sink to put it back, so scoped sinks must end in reverse order.
// If an outer one ended first, the inner one would later reinstall the outer's sink.
LogSink installLogSink(LogSink sink) {
    return sinkSlot().replace(std::move(sink));
}

std::string formatLogMessage(std::string_view format, std::span<const std::string_view> args) {
    constexpr std::string_view kPublic = "%{public}s";
    constexpr std::string_view kPrivate = "%{private}s";
    std::string out;
    out.reserve(format.size());
    auto next = args.begin();
    auto take = [&]() -> std::string_view { return next == args.end() ? "" : *next++; };
    std::size_t i = 0;
    while (i < format.size()) {
        // Only the format is scanned, never the output, so an argument that itself contains
        // %{public}s is copied as plain text.
        std::string_view rest = format.substr(i);
        if (rest.starts_with(kPublic)) {
            out += take();
            i += kPublic.size();
        } else if (rest.starts_with(kPrivate)) {
            // The value is dropped but must still be consumed to keep later arguments in step:
            // "%{private}s %{public}s" with k and v gives "<private> v". Without this call, k
            // would be shown.
            take();
            out += "<private>";
            i += kPrivate.size();
        } else if (rest.starts_with("%s")) {
            take();
            out += "<private>";
            i += 2;
        } else if (rest.starts_with("%%")) {
            out += '%';
            i += 2;
        } else {
            // Any other directive, such as %d, is copied as it stands and consumes no argument.
            out += format[i];
            ++i;
        }
    }
    return out;
}

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto byte = static_cast<unsigned char>(c);
        // At the last byte this is 0, which fails the range test below, so a trailing C2 passes
        // through unchanged.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F, the C1 controls in UTF-8: terminals take
            // U+009B as the start of a sequence, like ESC [.
            out += "\\u00";
            out += kHex[next >> 4];
            out += kHex[next & 0xF];
            ++i;
        } else if (byte == '\\') {
            // Doubling keeps the output unambiguous: a backslash followed by n in the text differs
            // from an escaped line break.
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string formatLogLine(const LogRecord& record) {
    std::string line = levelName(record.level);
    line += ": ";
    line += escapeControlCharacters(record.message);
    // Added after escaping, so it is the only line break in the result.
    line += '\n';
    return line;
}

std::string_view subsystemIdentifier() {
    return ZOLVIN_SUBSYSTEM;
}

// No level is filtered out here, so a debug call also pays for formatting and delivery. The sink
// is loaded once, and both the test and the call use that one result even if another thread swaps
// sinks in between.
void Logger::log(LogLevel level, std::string_view format,
                 std::initializer_list<std::string_view> args) const {
    LogRecord record{subsystem_, category_, level, formatLogMessage(format, args)};
    auto sink = sinkSlot().load();
    if (sink) {
        (*sink)(record);
    } else if (journalRunning()) {
        writeToJournal(record);
    } else {
        writeToStandardError(record);
    }
}

}  // namespace zk
