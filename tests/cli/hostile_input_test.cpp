// Inputs a careless operator or a hostile file can give korvel-cli: each is
// refused with its text and exit code, promptly (a hang is killed and fails
// the case), without a crash, and with bounded memory, measured by the
// kernel's account of the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr long kLimitKiB = 64 * 1024;  // the input limit

struct Child {
    bool ended = false;  // false: killed after the grace time
    int exitCode = -1;
    long peakKiB = 0;
    std::string out;
};

// korvel-cli ARGS in `dir`, with no device and no preload; as `nobody` when asked.
Child RunCli(const fixture::TempDir& dir, std::vector<std::string> args, bool asNobody = false)
{
    const fs::path out = dir / "out.txt";
    // `nobody` may not reach the build tree (a checkout in a home of mode 700):
    // it runs a copy of the program directory, laid out as installed, in the scratch directory.
    std::string program = KORVEL_CLI;
    if (asNobody) {
        const fs::path copy = dir / "program";
        fs::create_directories(copy);
        for (const auto& entry : fs::directory_iterator(fs::path(KORVEL_CLI).parent_path())) {
            if (entry.is_regular_file()) fs::copy_file(entry.path(), copy / entry.path().filename());
        }
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        program = (copy / "korvel-cli").string();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(125);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::unsetenv("LD_PRELOAD");
        if (asNobody) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(126);
        }
        std::vector<char*> argv{program.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Child child;
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            child.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child.peakKiB = usage.ru_maxrss;
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    child.out = s.str();
    return child;
}

void Sparse(const fs::path& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

}  // namespace

TEST(HostileInputTest, EachEndsPromptlyWithItsTextAndBoundedMemory)
{
    std::string millionRecords;  // distinct, descending addresses: every record kept, sorted and merged
    for (std::uint32_t i = 1000000, upper = 0xFFFF; i-- > 0;) {
        if (i >> 16 != upper) {
            upper = i >> 16;
            millionRecords += testfiles::Record(0x04, 0, {0, static_cast<std::uint8_t>(upper)});
        }
        millionRecords += testfiles::Record(0x00, static_cast<std::uint16_t>(i), {static_cast<std::uint8_t>(i)});
    }
    millionRecords += testfiles::Record(0x01, 0, {});
    // clang-format off
    const struct {
        const char* name;
        std::function<void(const fixture::TempDir&)> make;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> says;
        long peakKiB;  // at most
        bool asNobody = false;
    } cases[] = {
        {"a FIFO as package", [](auto& d) { ::mkfifo((d / "STM32.fw").c_str(), 0644); }, {"firmware"}, 65,
         {"程序文件丢失", "STM32.fw is not a regular file"}, 20 * 1024},
        {"a FIFO as hex file", [](auto& d) { ::mkfifo((d / "JTAG.hex").c_str(), 0644); }, {"debug-module"}, 65,
         {"JTAG.hex文件读取失败", "JTAG.hex: is not a regular file"}, 20 * 1024},
        {"a FIFO to inspect", [](auto& d) { ::mkfifo((d / "x.fw").c_str(), 0644); }, {"inspect", "x.fw"}, 65,
         {"is not a regular file"}, 20 * 1024},
        {"a directory as hex file", [](auto& d) { fs::create_directory(d / "JTAG.hex"); }, {"debug-module"}, 65,
         {"JTAG.hex文件读取失败", "is not a regular file"}, 20 * 1024},
        {"a link to /dev/zero as package", [](auto& d) { fs::create_symlink("/dev/zero", d / "z.fw"); },
         {"firmware", "--package", "z.fw"}, 65, {"z.fw is not a regular file"}, 20 * 1024},
        {"a link to /dev/zero as hex file", [](auto& d) { fs::create_symlink("/dev/zero", d / "z.hex"); },
         {"debug-module", "--hex", "z.hex"}, 65, {"is not a regular file"}, 20 * 1024},
        {"a sparse 2 GiB package", [](auto& d) { Sparse(d / "STM32.fw", off_t{2} << 30); }, {"firmware"}, 65,
         {"is larger than 64 MiB"}, 20 * 1024},
        {"a sparse 2 GiB hex file", [](auto& d) { Sparse(d / "JTAG.hex", off_t{2} << 30); }, {"debug-module"}, 65,
         {"is larger than 64 MiB"}, 20 * 1024},
        {"a 100 MB line", [](auto& d) { Sparse(d / "JTAG.hex", 100'000'000); }, {"debug-module"}, 65,
         {"is larger than 64 MiB"}, 20 * 1024},
        {"a 60 MB line", [](auto& d) { testfiles::Write(d / "JTAG.hex", ":" + std::string(60'000'000, '0')); },
         {"debug-module"}, 65, {"JTAG.hex line 1: holds 29999995 bytes of data, its count says 0"}, 2 * kLimitKiB},
        {"a million records", [&](auto& d) { testfiles::Write(d / "JTAG.hex", millionRecords); }, {"debug-module"},
         65, {"JTAG.hex line 2: address 0x000F423F is outside 0x08000000..0x0801FFFF"}, 2 * kLimitKiB},
        {"an unreadable package", [](auto& d) {
             testfiles::Write(d / "STM32.fw", std::string(200, 'x'));
             fs::permissions(d / "STM32.fw", fs::perms::none);
             fs::permissions(d.path(), fs::perms::all);
         }, {"firmware"}, 65, {"程序文件丢失", "cannot be opened"}, 20 * 1024, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && ::geteuid() != 0) {
            // Without root the file is ours, and ours to read whatever its mode.
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to run the program as another user\n";
            continue;
        }
        fixture::TempDir dir;
        c.make(dir);
        const Child run = RunCli(dir, c.args, c.asNobody);
        EXPECT_TRUE(run.ended) << "still running after 15 s";
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        for (const auto& text : c.says) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
#if !defined(__SANITIZE_ADDRESS__)
        // A sanitized build's shadow memory says nothing about the program's own.
        EXPECT_LE(run.peakKiB, c.peakKiB);
#endif
    }
}
