// The service log: the one text file into which every part of the server writes its
// diagnostic lines.
//
// Public interface. Every line is "[yy-mm-dd hh:mm:ss]" in local time, then the text byte for
// byte, then CR LF. Lines are only ever appended. Safe to call from any thread: writers are
// serialised inside, so no line is lost when two threads log at the same moment.
//
// The path "-" writes the log to standard output instead, for the journal: each physical line
// is the text with its syslog priority in front ("<3>" error, "<4>" warning, "<6>"
// information, sd-daemon's convention), without the time stamp (the journal stamps lines).
#pragma once

#include <cstddef>
#include <string>

// Sets the path of the log file ("-": standard output, above). Called once at start-up, before
// any other thread exists (the program's default is its --log option's). Until then there is
// no log file: lines are lost, and that is said once on standard error.
void SetServiceLogPath(const char* path);
const char* ServiceLogPath();

// Opens the log file now (start-up), so that a path that cannot be written is known before the
// server starts its work. False with `error` naming the path and the cause, which has then also
// been said on standard error and through syslog.
bool OpenServiceLog(std::string* error);

// Asks that the log file be closed and its path opened afresh before the next line (the
// hang-up signal after a log rotation). Safe to call from any thread.
void ReopenServiceLog();

// Also writes every line to standard output (the foreground run with console messages); has no
// effect while the log itself goes to standard output.
void SetServiceLogEcho(bool echo);

// The priority of a line; the journal and syslog know them by these numbers.
enum class LogPriority { kError = 3, kWarning = 4, kInformation = 6 };

// Appends one line holding `text`. A text longer than kServiceLogTextMax bytes is cut at that
// length (at a character boundary). The file stays open between lines; at most once a second
// the path is looked at again, and when it names another file or none (moved, deleted) the path
// is opened afresh. A file that cannot be opened or written loses the line; the cause is said on
// standard error and through syslog once for each new cause, never through the return.
void ServiceLog(const char* text);
// ServiceLog with a priority other than information (seen only on standard output; the file's
// lines are the same).
void ServiceLog(LogPriority priority, const char* text);

// printf-style form of ServiceLog; the formatted text is bounded as above.
void ServiceLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Longest text that one line carries: a 1024-byte line less the time stamp, CR LF and the
// terminating zero.
inline constexpr std::size_t kServiceLogTextMax = 1002;

// Formats one complete line into `out` (capacity `size`, at least 24 bytes) for the local time
// `t`; returns its length. Exposed for tests.
std::size_t FormatServiceLogLine(char* out, std::size_t size, long t, const char* text);
