/*
 * Turns log records into text lines and sends each to syslog, a log file and standard error, as
 * the current OutputConfig says. LogOutput::Write builds one line through LineFormatter (local
 * time to the millisecond, module, level, kind, then the fields), hands the body to syslog at
 * once, and buffers the whole line in LogFile and in a standard-error buffer until Commit writes
 * them out. LogFile opens its path refusing links, non-regular files and folders every user may
 * write, rotates numbered copies when the next line would pass the size limit, and waits
 * kReopenIntervalMs before trying a failed open again. A problem is reported once, and again only
 * after a successful write has cleared it; Apply must come before Open and Write so the
 * configuration and module names are set.
 */
#include "logoutput.h"

#include "logconfig.h"

#include "platform/ticks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennic {

namespace {

// Seconds before a log file that could not be opened is tried again.
constexpr unsigned long long kReopenIntervalMs = 5000;

// Writes all of data to fd; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
    // A write may take only part of the data, so the rest is written again; an interrupted write
    // is retried.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Debug levels, trace and unknown levels all map to LOG_DEBUG.
int SyslogPriority(BYTE level) {
    switch (level) {
    case LOG_LEVEL_ERROR: return LOG_ERR;
    case LOG_LEVEL_WARNING: return LOG_WARNING;
    case LOG_LEVEL_INFO: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

// Only the last two digits are written: 7 gives "07", 123 gives "23".
void AppendTwoDigits(std::string& out, unsigned value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// Opens the log file for appending, refusing what another user could have put
// in its place: a link as its last part is not followed, only a regular file
// is taken, and the folder must be closed to writes by others (in a folder
// anyone may write, anyone can put a link or a file of their own there).
// The descriptor, or -1 with the reason in *refusal.
int OpenLogFile(const std::string& path, int flags, std::string* refusal) {
    const size_t slash = path.rfind('/');
    // "app.log" gives ".", "/app.log" gives "/", "/var/log/app.log" gives "/var/log".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat info {};
    // When the folder cannot be examined the check is skipped and open decides; the mode is shown
    // as three octal digits, so mode 0777 reads "777".
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IWOTH)) {
        *refusal = "refuses log file '" + path + "': its folder '" + folder + "' may be written by every user (mode " +
                   std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
                   std::to_string(info.st_mode & 7) + ")";
        return -1;
    }
    // O_NONBLOCK: a FIFO put there must not hold the writer until someone reads it.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) {
        *refusal = "cannot open log file '" + path +
                   "': " + (errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno)));
        return -1;
    }
    // The check is made on the open descriptor, so it concerns the very file opened, not a second
    // lookup of the path.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *refusal = "refuses log file '" + path + "': it is not a regular file";
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// Works on UTF-8 bytes, copying runs of printable bytes (including those of multi-byte characters)
// whole and escaping control bytes, so a line stays one line: newline becomes \n, byte 0x1B
// becomes \x1B.
void AppendEscaped(std::string& out, std::u16string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = Utf16ToUtf8(text);
    size_t runStart = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte >= 0x20 && byte != 0x7F) continue;
        out.append(utf8, runStart, i - runStart);
        runStart = i + 1;
        switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        }
    }
    out.append(utf8, runStart, std::string::npos);
}

void AppendLevelName(std::string& out, BYTE level) {
    switch (level) {
    case LOG_LEVEL_ERROR: out += "ERROR"; return;
    case LOG_LEVEL_WARNING: out += "WARNING"; return;
    case LOG_LEVEL_DEBUG1: out += "DEBUG1"; return;
    case LOG_LEVEL_DEBUG2: out += "DEBUG2"; return;
    case LOG_LEVEL_DEBUG3: out += "DEBUG3"; return;
    case LOG_LEVEL_DEBUG4: out += "DEBUG4"; return;
    case LOG_LEVEL_TRACE: out += "TRACE"; return;
    case LOG_LEVEL_INFO: out += "INFO"; return;
    default: {
        static const char kHex[] = "0123456789ABCDEF";
        // A level without a name is shown by its hex value: 0x2A prints "LEVEL(0x2A)".
        const char text[] = {'L', 'E', 'V', 'E', 'L', '(', '0', 'x', kHex[level >> 4], kHex[level & 0xF], ')'};
        out.append(text, sizeof text);
    }
    }
}

void LineFormatter::AppendModuleName(std::string& out, BYTE index) const {
    // A missing or empty name falls back to "module" and the index, such as "module7".
    if (index < m_moduleNames.size() && !m_moduleNames[index].empty()) {
        out += m_moduleNames[index];
    } else {
        out += "module";
        out += std::to_string(index);
    }
}

// The date and time are formatted with localtime once per second and reused for every line in that
// second; a record at 12.045 s past the minute adds ".045" after the cached text.
void LineFormatter::AppendTime(std::string& out, CLogRec::Clock::time_point time) {
    const auto second = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = CLogRec::Clock::to_time_t(second);
    if (t != m_cachedSecond) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        m_cachedSecondText.assign(text, n);
        m_cachedSecond = t;
    }
    const auto ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(time - second).count());
    out += m_cachedSecondText;
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    AppendTwoDigits(out, ms % 100);
    out += ' ';
}

// Writes "name LEVEL kind=K field=ID: text | field=ID: text"; a confidential field shows only its
// id.
void LineFormatter::AppendBody(std::string& out, const CLogRec& record) const {
    AppendModuleName(out, record.GetModuleIndex());
    out += ' ';
    AppendLevelName(out, record.GetLevel());
    out += " kind=";
    out += std::to_string(record.GetKind());
    bool first = true;
    for (const auto& field : record.GetFields()) {
        out += first ? " field=" : " | field=";
        first = false;
        out += std::to_string(field->GetId());
        out += ": ";
        if (field->GetFlags() & LOGFIELD_CONFIDENTIAL) out += "(confidential)";
        else AppendEscaped(out, field->GetText());
    }
}

// A new path closes the old file (writing its pending lines) and clears the failing state and
// retry delay; new size limits take effect at the next Append.
void LogFile::Configure(const std::string& path, unsigned long long maxBytes, int keep) {
    if (path != m_path) {
        Close();
        m_path = path;
        m_failing = false;
        m_nextOpenAttemptMs = 0;
    }
    m_maxBytes = maxBytes;
    m_keep = keep;
}

// Pending lines are written before the descriptor closes, so none are dropped.
void LogFile::Close() {
    WritePending();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}

// Clearing the retry time makes the next Open try at once.
void LogFile::Reopen() {
    Close();
    m_nextOpenAttemptMs = 0;
}

// While the retry time has not come, every line for this file is dropped.
bool LogFile::Open() {
    if (m_fd >= 0) return true;
    if (m_path.empty() || GetTickCount64() < m_nextOpenAttemptMs) return false;
    std::string refusal;
    m_fd = OpenLogFile(m_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, &refusal);
    if (m_fd < 0) {
        Fail(refusal);
        m_nextOpenAttemptMs = GetTickCount64() + kReopenIntervalMs;
        return false;
    }
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    // The size starts at the file's end, so content written before counts toward the limit.
    m_size = end > 0 ? static_cast<unsigned long long>(end) : 0;
    return true;
}

void LogFile::Append(std::string_view line) {
    if (!Open()) return;  // the problem is reported; the line is lost for this destination
    // An empty file takes any line, even one longer than the limit; pending lines go to the old
    // file before rotating.
    if (m_size > 0 && m_size + line.size() > m_maxBytes) {
        WritePending();
        Rotate();
        // When the file could not be opened again after rotating, this line is dropped.
        if (m_fd < 0) return;
    }
    m_pending += line;
    m_size += line.size();
}

void LogFile::Commit() { WritePending(); }

// With nothing to write it only reports whether a file is open; pending lines are cleared whether
// or not writing succeeded.
bool LogFile::WritePending() {
    if (m_pending.empty() || m_fd < 0) {
        m_pending.clear();
        return m_fd >= 0;
    }
    const int error = WriteAll(m_fd, m_pending);
    if (error != 0) {
        Fail("cannot write", error);
        // Part of the data may have been written, so the size is read again from the file's end.
        const off_t end = ::lseek(m_fd, 0, SEEK_END);
        m_size = end > 0 ? static_cast<unsigned long long>(end) : 0;
    } else if (m_failing) {
        m_failing = false;
        ReportProblem("log file '" + m_path + "' is written again");
    }
    m_pending.clear();
    return error == 0;
}

// With keep 3: .2 becomes .3, .1 becomes .2 and the file becomes .1, replacing the oldest; keep 0
// truncates the file in place; failed renames of missing numbered copies are ignored.
void LogFile::Rotate() {
    ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (m_keep == 0) {
        flags |= O_TRUNC;
    } else {
        for (int i = m_keep - 1; i >= 1; --i)
            ::rename((m_path + "." + std::to_string(i)).c_str(), (m_path + "." + std::to_string(i + 1)).c_str());
        if (::rename(m_path.c_str(), (m_path + ".1").c_str()) != 0) {
            // Without the rename the file would grow without bound: start it afresh instead.
            Fail("cannot rotate", errno);
            flags |= O_TRUNC;
        }
    }
    std::string refusal;
    m_fd = OpenLogFile(m_path, flags, &refusal);
    if (m_fd < 0) {
        Fail(refusal);
        m_nextOpenAttemptMs = GetTickCount64() + kReopenIntervalMs;
    }
}

// Produces a message such as "cannot write log file 'x': No space left on device".
void LogFile::Fail(const std::string& what, int error) {
    Fail(what + " log file '" + m_path + "': " + std::strerror(error));
}

void LogFile::Fail(const std::string& problem) {
    // Further problems stay silent until a successful write or a new path clears the failing
    // state.
    if (m_failing) return;
    m_failing = true;
    ReportProblem(problem);
}

void LogOutput::Apply(const OutputConfig& config) {
    m_config = config;
    m_format.SetModuleNames(config.moduleNames);
    // Turning the file off closes it, writing its pending lines first.
    if (config.file) m_file.Configure(config.filePath, config.fileMaxBytes, config.fileKeep);
    else m_file.Close();
}

bool LogOutput::Open() {
    const bool fileOpen = m_config.file && m_file.Open();
    // True when any destination can take lines; a file that cannot open does not matter when
    // syslog or standard error is on.
    return fileOpen || m_config.syslog || m_config.standardError;
}

// Syslog gets the body without the time and newline, starting at bodyStart; the file and standard
// error get the full line, held until Commit.
void LogOutput::Write(const CLogRec& record) {
    m_line.clear();
    m_format.AppendTime(m_line, record.GetTime());
    const size_t bodyStart = m_line.size();
    m_format.AppendBody(m_line, record);
    if (m_config.syslog)
        ::syslog(m_config.syslogFacility | SyslogPriority(record.GetLevel()), "%s", m_line.c_str() + bodyStart);
    m_line += '\n';
    if (m_config.file) m_file.Append(m_line);
    if (m_config.standardError) m_standardError += m_line;
}

void LogOutput::Commit() {
    // The file is written before standard error.
    m_file.Commit();
    if (!m_standardError.empty()) {
        WriteAll(STDERR_FILENO, m_standardError);  // nowhere to report a failing standard error
        m_standardError.clear();
    }
}

}  // namespace brennic
