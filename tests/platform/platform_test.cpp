/*
 * Exercises the platform layer through its public calls: paths and modules, BSTR strings, the
 * pause hook, escaping for a terminal, the choice of language and named claims. Table-driven tests
 * loop over input and expected output, while the rest act on real files, pipes, child processes
 * and environment variables. Process-wide state such as the pause function and the locale
 * variables is saved first and put back, because later tests share the process. Path literals are
 * wide on Windows and narrow elsewhere, so several cases exist per platform.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "comtypes.h"
#include "fixture.h"
#include "platform/claim.h"
#include "platform/language.h"
#include "platform/utf8.h"
#include "platform/module.h"
#include "platform/pause.h"

using fixture::TempDir;
namespace fs = std::filesystem;

TEST(PlatformTest, DirectoryOfKeepsEverythingUpToTheLastSeparator)
{
    // clang-format off
    const struct {
        plat::PathString path;
        plat::PathString directory;
    } cases[] = {
#if defined(_WIN32)
        {L"C:\\x\\Strell.DLL", L"C:\\x\\"},
        {L"C:\\Program Files\\Korvel\\Strell.DLL", L"C:\\Program Files\\Korvel\\"},
        {L"Strell.DLL", L""},       // no separator at all
        {L"\\Strell.DLL", L""},     // the only separator is the first character
        {L"C:/x/Strell.DLL", L""},  // a forward slash is no separator here
        {L"", L""},
#else
        {"/opt/korvel/Strell.so", "/opt/korvel/"},
        {"/opt/korvel/", "/opt/korvel/"},
        {"a/b/c.so", "a/b/"},
        {"Strell.so", ""},   // no separator at all
        {"/Strell.so", ""},  // the only separator is the first character
        {"", ""},
        {"C:\\x\\Strell.DLL", ""},  // a backslash is no separator here
#endif
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_TRUE(plat::DirectoryOf(c.path) == c.directory) << plat::ToUtf8(c.path);
}

TEST(PlatformTest, LoadModuleRefusesAnythingButAnAbsolutePath)
{
    TempDir dir;
    const std::string file = fixture::LibraryFile("Taphel");
    dir.Put(TEST_TAPHEL_LIBRARY, file);
    // With the library's folder as working directory, a bare or dot-relative name would resolve if
    // it reached the system loader, so a null result shows that the path was refused and not
    // merely missing.
    fixture::ScopedCwd cwd(dir.path());
    // The file is right there in the working directory; the loader must not look.
    for (const fs::path& name : {fs::path(file), fs::path(".") / file, fs::path()}) {
        EXPECT_EQ(plat::LoadModule(name.native()), nullptr) << name;
    }
    // A null return alone would not rule out a library that was mapped and then left behind.
    EXPECT_FALSE(fixture::IsLoaded(dir / file));

    plat::ModuleHandle module = plat::LoadModule((dir / file).native());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(plat::ResolveExport(module, "DllGetClassObject"), nullptr);
    EXPECT_EQ(plat::ResolveExport(module, "NoSuchExport"), nullptr);
    // ModulePathOf is given an address inside the module, so it has to be asked before the unload.
    EXPECT_TRUE(plat::ModulePathOf(plat::ResolveExport(module, "DllGetClassObject")) == (dir / file).native());
    plat::UnloadModule(module);
    // Loaders count references, so this holds only if nothing else in the process still keeps this
    // library open.
    EXPECT_FALSE(fixture::IsLoaded(dir / file));
}

#if !defined(_WIN32)
TEST(PlatformTest, ModulePathOfIsTheRealPathOfTheLibrary)
{
    TempDir real, elsewhere;
    const fs::path library = real.Put(TEST_TAPHEL_LIBRARY, "Taphel.so");
    fs::create_symlink(real.path(), elsewhere / "link");

    // The load goes through the symlink, yet the expected answer is the path under the real
    // directory.
    plat::ModuleHandle module = plat::LoadModule((elsewhere / "link" / "Taphel.so").string());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(plat::ModulePathOf(plat::ResolveExport(module, "DllGetClassObject")), library.string());
    plat::UnloadModule(module);
}

TEST(PlatformTest, ProgramDirectoryFollowsTheExecutableNotItsName)
{
    TempDir dir;
    // The program is started under another name in another folder, so an answer built from argv[0]
    // would give the temporary folder.
    fs::create_symlink(PRINT_PROGRAM_DIR, dir / "alias");
    const std::string command = (dir / "alias").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);

    // canonical resolves links in the build path too. parent_path drops the trailing separator, so
    // it is added again; the newline compared below is the one fgets keeps.
    const std::string expected = fs::canonical(PRINT_PROGRAM_DIR).parent_path().string() + "/";
    EXPECT_EQ(std::string(line), expected + "\n");
}
#else
TEST(PlatformTest, ProgramDirectoryIsTheExecutablesOwn)
{
    const fs::path directory = plat::ProgramDirectory();
    EXPECT_TRUE(plat::IsAbsolutePath(directory.native()));
    EXPECT_EQ(directory.native().back(), L'\\');
    EXPECT_TRUE(fs::exists(directory / "platform_tests.exe"));
}
#endif

// A BSTR points at its first character, with a four-byte length just before it that counts bytes
// and leaves out the terminator. The 8 characters here give 16 where OLECHAR has two bytes and 32
// where it has four, while SysStringLen gives 8 in both cases.
TEST(PlatformTest, BstrCarriesItsByteLengthInFront)
{
    BSTR text = SysAllocString(L"JTAG.hex");
    ASSERT_NE(text, nullptr);
    std::uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const char*>(text) - 4, 4);
    EXPECT_EQ(prefix, 8 * sizeof(OLECHAR));
    EXPECT_EQ(SysStringLen(text), 8u);
    EXPECT_EQ(std::wcscmp(text, L"JTAG.hex"), 0);
    SysFreeString(text);

    // An empty string is still a real, terminated allocation that must be freed, unlike the null
    // that a null source gives.
    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], L'\0');
    SysFreeString(empty);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
}

TEST(PlatformTest, PauseGoesThroughTheInstalledFunction)
{
    std::vector<std::uint32_t> asked;
    // The lambda holds a reference to the local vector, so the previous function must be back in
    // place before this test returns.
    auto previous = plat::SetPauseFunction([&](std::uint32_t ms) { asked.push_back(ms); });
    plat::Pause(2000);
    plat::Pause(10);
    plat::SetPauseFunction(std::move(previous));
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{2000, 10}));
}

// Outside text as a terminal may show it: what could steer the terminal, hide
// or reorder text, or is not UTF-8, is escaped; the rest stays as it came.
TEST(PrintableTest, ControlsOverridesAndBrokenUtf8AreEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"0042", "0042"},
        {"SN\tA\r\n", "SN\\x09A\\x0d\\x0a"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"a\\b", "a\\\\b"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},  // C1 CSI, as UTF-8
        {"abc\xe2\x80\xae"
         "fed",
         "abc\\u202efed"},           // right-to-left override
        {"\xff\xc3", "\\xff\\xc3"},  // not UTF-8, and a sequence cut short
        {"板 0042", "板 0042"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(plat::Printable(text), shown) << text;
}

#ifndef _WIN32
// The language the command line speaks, from the settings the windows read.
TEST(LanguageTest, TheLocaleSettingsDecideAsGettextReadsThem)
{
    // clang-format off
    const struct {
        // Null means the variable is unset, while "" sets it to nothing.
        const char* all;
        const char* messages;
        const char* lang;
        // A colon-separated list in which only the first entry counts here: zh_CN:en gives
        // Chinese, en:zh does not. With no locale set at all the C locale applies, so the list is
        // ignored then as well.
        const char* language;
        bool chinese;
    } cases[] = {
        {"zh_CN.UTF-8", nullptr, nullptr, nullptr, true},
        {nullptr, nullptr, "zh_TW.UTF-8", nullptr, true},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", nullptr, true},
        {"en_US.UTF-8", nullptr, "zh_CN.UTF-8", nullptr, false},   // LC_ALL above LANG
        {nullptr, nullptr, "en_GB.UTF-8", "zh_CN:en", true},      // LANGUAGE's first choice
        {"C", nullptr, nullptr, "zh_CN", false},                   // ignored under the C locale
        {nullptr, nullptr, nullptr, "zh_CN", false},
        {"", nullptr, "zh_CN.UTF-8", nullptr, true},               // an empty setting is none
        {nullptr, nullptr, "en_US.UTF-8", "en:zh", false},
    };
    // clang-format on
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        // The value is copied because setenv may invalidate the pointer from getenv; the optional
        // keeps unset apart from empty for the restore.
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const auto& c : cases) {
        // All four variables are set or cleared for each row, so nothing carries over from the row
        // before or from the caller's environment.
        const char* values[] = {c.all, c.messages, c.lang, c.language};
        for (int i = 0; i < 4; ++i) {
            if (values[i]) {
                ::setenv(names[i], values[i], 1);
            } else {
                ::unsetenv(names[i]);
            }
        }
        // The environment must be read on each call: an answer remembered from the first row would
        // fail the fourth. A failed EXPECT does not return, so the restore below still runs.
        EXPECT_EQ(plat::UserReadsChinese(), c.chinese)
            << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-") << " " << (c.language ? c.language : "-");
    }
    for (int i = 0; i < 4; ++i) {
        if (saved[i]) {
            ::setenv(names[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
}
#endif

// A port's claim: one holder at a time, let go of with its object.
TEST(ClaimTest, OneHolderAtATimeUntilItLetsGo)
{
    // The seed and the low 16 bits of a stack address make a clash between simultaneous runs
    // unlikely. Only the address of name is used inside its own initializer, never its value.
    const std::string name = "claim-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(&name) & 0xffff);
    // Starts as Failed so that Taken can only have come from the call.
    plat::Claim::Result result = plat::Claim::Result::Failed;
    auto first = plat::Claim::Take(name, &result);
    ASSERT_EQ(result, plat::Claim::Result::Taken);
    ASSERT_TRUE(first);
    EXPECT_FALSE(plat::Claim::Take(name, &result));
    EXPECT_EQ(result, plat::Claim::Result::Held) << "not even its own process takes it twice";
    first.reset();
    // The claim returned here is not stored, so it ends with the statement.
    EXPECT_TRUE(plat::Claim::Take(name, &result));
    EXPECT_EQ(result, plat::Claim::Result::Taken);
}

#if !defined(_WIN32)
// Seen by every station of the computer, whoever runs it and whatever its
// temporary folder: another user's claim holds, and goes with its process.
TEST(ClaimTest, AnotherUsersClaimHoldsWhateverTheTemporaryFolder)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const std::string name = "claim-test-user-" + std::to_string(::getpid());
    // The child reports its outcome over ready, then stays alive holding the claim until the
    // parent closes its end of done.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied by fork.
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        ::setenv("TMPDIR", "/nonexistent-elsewhere", 1);
        // The group goes first, since after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        plat::Claim::Result result = plat::Claim::Result::Failed;
        auto claim = plat::Claim::Take(name, &result);
        const char taken = claim ? 'T' : 'F';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(3);
        char end = 0;
        // Blocks until end of file, which read reports as 0. That arrives only because the child
        // closed its own copy of the write end. _exit then runs no destructors, so the claim is
        // given up by the process ending and not by its object.
        if (::read(done[0], &end, 1) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char taken = 0;
    // If the child dies before reporting, the read returns 0 instead of hanging, because the
    // parent has closed its copy of the write end.
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'T');
    plat::Claim::Result result = plat::Claim::Result::Failed;
    EXPECT_FALSE(plat::Claim::Take(name, &result));
    EXPECT_EQ(result, plat::Claim::Result::Held);
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit codes 2, 3 and 4 tell a failed change of user, a failed report and a failed wait apart.
    // Waiting for the child first also ensures it is gone before the claim is tried again.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(plat::Claim::Take(name, &result)) << "its holder ended: the claim went with it";
}
#endif
