// Records appended by several processes at once, each its own RecordLog on
// one file, as a station's workers and its inspect runs append them: every
// line arrives whole, none overwrites another. This program is also the
// appending process (--append N FILE).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "station/record.h"

namespace {

// Runs in a child process. The exit code tells the parent which step failed: 2 the log did not
// open, 4 the start signal never came, 3 an append failed, 0 all lines written.
int Append(int count, const char* file, int process, const char* go)
{
    station::RecordLog log;
    std::string why;
    if (!log.Open(file, why)) return 2;
    // All at once: each waits for the test's signal.
    HANDLE start = ::OpenEventA(SYNCHRONIZE, FALSE, go);
    if (start == nullptr || ::WaitForSingleObject(start, 60000) != WAIT_OBJECT_0) return 4;
    ::CloseHandle(start);
    // The pad runs from 0 to 996 characters and wraps: i = 26 gives 962, i = 27 gives 999 % 997 =
    // 2.
    for (int i = 0; i < count; ++i) {
        // Lines of different lengths, as records are.
        const nlohmann::json record = {{"process", process}, {"line", i}, {"pad", std::string(i * 37 % 997, 'x')}};
        if (!log.Append(record, why)) return 3;
    }
    return 0;
}

std::wstring Self()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

}  // namespace

TEST(RecordAppendTest, EightProcessesAppendingAtOnceKeepEveryRecord)
{
    constexpr int kProcesses = 8;
    constexpr int kLines = 300;
    fixture::TempDir dir;
    const std::string file = (dir / "records.jsonl").string();
    const std::string go = "korvel-append-go-" + std::to_string(::GetCurrentProcessId());
    // Manual-reset, so one SetEvent releases all the waiting processes, and one that gets there
    // late still finds it set. It must exist before the first child starts, since the children
    // only open it by name.
    HANDLE start = ::CreateEventA(nullptr, TRUE, FALSE, go.c_str());
    ASSERT_NE(start, nullptr);
    std::vector<PROCESS_INFORMATION> processes;
    for (int k = 0; k < kProcesses; ++k) {
        std::wstring command = L"\"" + Self() + L"\" --append " + std::to_wstring(kLines) + L" \"" +
                               std::wstring(file.begin(), file.end()) + L"\" " + std::to_wstring(k) + L" " +
                               std::wstring(go.begin(), go.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into the command line, hence the mutable buffer, built afresh
        // for each child.
        ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &process));
        processes.push_back(process);
    }
    ::SetEvent(start);
    for (const PROCESS_INFORMATION& process : processes) {
        // Longer than the 60 s a child waits for the signal, so a child that never gets it ends by
        // itself with code 4.
        if (::WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 124);
        // Starts as a failure, so an exit code that cannot be read does not pass for success.
        DWORD code = 1;
        ::GetExitCodeProcess(process.hProcess, &code);
        EXPECT_EQ(code, 0u);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::CloseHandle(start);
    std::ifstream in(file, std::ios::binary);
    std::set<std::pair<int, int>> seen;
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
        // With exceptions off, a torn or merged line parses to a discarded value, which is not an
        // object.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << "line " << lines << " is not whole: " << line.substr(0, 80);
        seen.insert({record["process"].get<int>(), record["line"].get<int>()});
    }
    EXPECT_EQ(lines, kProcesses * kLines);
    // The line count alone would miss one record lost and another doubled: still 2400 lines, but
    // 2399 distinct pairs.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
}

int main(int argc, char** argv)
{
    // Checked before GoogleTest starts, so a child appends and exits without running the tests and
    // spawning children of its own.
    if (argc == 6 && std::strcmp(argv[1], "--append") == 0) {
        return Append(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), argv[5]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
