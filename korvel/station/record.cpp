#include "station/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <time.h>
#include <unistd.h>
#endif

#include "ledger/records.h"
#include "platform/module.h"
#include "platform/utf8.h"
#include "upgrade/error_text.h"

namespace station {

std::string FormatUtc(std::int64_t seconds) { return ledger::UtcText(seconds); }

std::string UtcNow() { return ledger::UtcText(ledger::NowSeconds()); }

std::string NewRecordId()
{
    static std::mutex mutex;
    static std::random_device device;
    static std::mt19937_64 stream = [] {
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::lock_guard<std::mutex> lock(mutex);
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(stream()),
                  static_cast<unsigned long long>(stream()));
    return text;
}

double RoundSeconds(double seconds) { return static_cast<double>(static_cast<long long>(seconds * 10 + 0.5)) / 10; }

nlohmann::json SerialField(const std::string& serial)
{
    return serial.empty() ? nlohmann::json() : nlohmann::json(serial);
}

nlohmann::json ResultRecord(const std::string& port, const std::string& serial, const std::string& procedure,
                            const korvel::ProcedureResult& result, int exitCode, double seconds)
{
    nlohmann::json record = {
        {"id", NewRecordId()},
        {"time", UtcNow()},
        {"port", port.empty() ? nlohmann::json() : nlohmann::json(port)},  // null: no device was reached
        {"serial", SerialField(serial)},
        {"procedure", procedure},
        {"outcome", {{"name", korvel::Name(result.outcome)}, {"text", korvel::Describe(result.outcome)}}},
        {"exitCode", exitCode},
        {"seconds", RoundSeconds(seconds)},
        {"bytesAcknowledged", result.bytesAcknowledged},
    };
    if (result.outcome == korvel::Outcome::BlockRefused || result.outcome == korvel::Outcome::DeviceGone ||
        result.outcome == korvel::Outcome::Interrupted) {
        record["failedBlock"] = result.failedBlock;
        record["failedAddress"] = korvel::Hex32(result.failedAddress);
    }
    if (result.modeSeen) record["modeWord"] = korvel::Hex32(result.modeWord);
    if (!result.sha256.empty()) record["sha256"] = result.sha256;
    return record;
}

namespace {

// Valid UTF-8 stays; each other byte becomes \xNN.
std::string EscapeInvalidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = plat::DecodeUtf8(text, i, c);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
        }
    }
    return out;
}

nlohmann::json Escaped(const nlohmann::json& value)
{
    if (value.is_string()) return EscapeInvalidUtf8(value.get<std::string>());
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : value.items()) out[EscapeInvalidUtf8(key)] = Escaped(item);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(Escaped(item));
        return out;
    }
    return value;
}

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

std::string RecordLine(const nlohmann::json& record) { return Escaped(record).dump() + "\n"; }

RecordLog::~RecordLog()
{
    if (m_fd > 2) ::close(m_fd);
    if (m_tailFd >= 0) ::close(m_tailFd);
}

bool RecordLog::TornTail() const
{
    // Only a file has a tail to look at; standard output, a FIFO or a device has none.
    if (m_tailFd < 0) return false;
#if defined(_WIN32)
    const __int64 size = ::_lseeki64(m_tailFd, 0, SEEK_END);
    if (size <= 0 || ::_lseeki64(m_tailFd, size - 1, SEEK_SET) < 0) return false;
    char last = '\n';
    return ::_read(m_tailFd, &last, 1) == 1 && last != '\n';
#else
    struct stat info {};
    if (::fstat(m_tailFd, &info) != 0 || info.st_size <= 0) return false;
    char last = '\n';
    return ::pread(m_tailFd, &last, 1, info.st_size - 1) == 1 && last != '\n';
#endif
}

bool RecordLog::Open(const std::string& path, std::string& why)
{
    m_path = path;
    if (path.empty()) return true;
    if (path == "-") {
        // Records alone on standard output: the program's own lines, which
        // go to stdout, now reach standard error instead.
        std::fflush(stdout);
#if defined(_WIN32)
        m_fd = ::_dup(1);
        if (m_fd >= 0) ::_dup2(2, 1);
#else
        m_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (m_fd >= 0) ::dup2(2, 1);
#endif
        if (m_fd < 0) {
            why = Reason(errno);
            return false;
        }
        return true;
    }
#if defined(_WIN32)
    // Appends of several processes must not overwrite each other: the C
    // runtime's append mode seeks to the end and then writes, two steps
    // another process can come between. A handle that may only append
    // (FILE_APPEND_DATA without FILE_WRITE_DATA) has Windows put every
    // write at the end, in one step; Append takes turns besides, for
    // systems that do not.
    const std::wstring name = plat::FromUtf8(path);
    if (const DWORD attributes = ::GetFileAttributesW(name.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = "it is a symbolic link (or another reparse point); name the file itself";
        return false;
    }
    const HANDLE file = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        errno = error == ERROR_ACCESS_DENIED                                     ? EACCES
                : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                                 : EIO;
        // A folder by that name refuses a file handle as access denied.
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            why = "it is a folder";
            return false;
        }
    } else {
        m_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
        if (m_fd < 0) ::CloseHandle(file);
    }
#else
    // O_NONBLOCK: a FIFO with no reader is refused (ENXIO) rather than waited for.
    // O_NOFOLLOW: a link planted where the log goes would send the records into its target.
    m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
#endif
    if (m_fd < 0) {
        const int error = errno;
        why = error == ENXIO   ? "it is a FIFO that nobody reads"
              : error == ELOOP ? "it is a symbolic link; name the file itself"
                               : Reason(error);
        return false;
    }
#if !defined(_WIN32)
    // From here on a write waits for a slow reader like any other.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0) ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat info {};
    if (::fstat(m_fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        why = "it is a folder";
        return false;
    }
#endif
    // A write of nothing: a device that takes no bytes (/dev/full) says so now.
    if (::write(m_fd, "", 0) < 0) {
        why = Reason(errno);
        return false;
    }
    // A second handle to read the file's last byte before each append: a
    // record cut short (a full disk, a process killed mid-write) must not
    // swallow the next one.
#if defined(_WIN32)
    struct _stat64 info {};
    if (::_fstat64(m_fd, &info) == 0 && (info.st_mode & _S_IFREG) != 0) {
        m_tailFd = ::_wopen(plat::FromUtf8(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    }
#else
    if (::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode)) {
        m_tailFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    }
#endif
    return true;
}

bool RecordLog::SameFileAs(const std::string& path) const
{
    if (m_fd < 0 || path.empty() || m_path == "-") return false;
#if defined(_WIN32)
    const HANDLE other = ::CreateFileW(plat::FromUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = ::GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(m_fd)), &a) &&
                      ::GetFileInformationByHandle(other, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(other);
    return same;
#else
    struct stat log {
    }, other{};
    return ::fstat(m_fd, &log) == 0 && ::stat(path.c_str(), &other) == 0 && log.st_dev == other.st_dev &&
           log.st_ino == other.st_ino;
#endif
}

bool RecordLog::Append(const nlohmann::json& record, std::string& why)
{
    if (m_path.empty()) return true;
    if (m_fd < 0) {
        why = "it is not open";
        return false;
    }
    // After the lines printed before it.
    if (m_fd == 1) std::fflush(stdout);
#if defined(_WIN32)
    // Where the system does not keep appends whole (Wine, for one, seeks and
    // writes in two steps even for a handle that may only append), the
    // appenders take turns: a lock on one byte far beyond any record, which
    // the system lets go when its process dies.
    struct Turn {
        HANDLE file = INVALID_HANDLE_VALUE;
        OVERLAPPED at{};
        explicit Turn(int fd) : file(fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(fd)) : INVALID_HANDLE_VALUE)
        {
            at.Offset = 0xFFFFFFFE;
            at.OffsetHigh = 0x7FFFFFFF;
            if (file != INVALID_HANDLE_VALUE && !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
                file = INVALID_HANDLE_VALUE;
            }
        }
        ~Turn()
        {
            if (file != INVALID_HANDLE_VALUE) ::UnlockFileEx(file, 0, 1, 0, &at);
        }
    } turn(m_tailFd);
#endif
#if !defined(_WIN32)
    // The tail's look and the write are one step among the log's appenders:
    // two that both saw a torn tail would otherwise leave an empty line.
    struct Turn {
        int fd;
        explicit Turn(int f) : fd(f >= 0 && ::flock(f, LOCK_EX) == 0 ? f : -1) {}
        ~Turn()
        {
            if (fd >= 0) ::flock(fd, LOCK_UN);
        }
    } turn(m_tailFd);
#endif
    // One write of the whole line: records of processes side by side do not
    // interleave. After a torn tail it starts on a line of its own.
    std::string line = TornTail() ? "\n" : "";
    // Every record has an id, so that the line's ledger takes it once.
    if (record.is_object() && !record.contains("id")) {
        nlohmann::json identified = record;
        identified["id"] = NewRecordId();
        line += RecordLine(identified);
    } else {
        line += RecordLine(record);
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const auto n = ::write(m_fd, line.data() + done, static_cast<unsigned>(line.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n < 0 ? Reason(errno) : "nothing was written";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace station
