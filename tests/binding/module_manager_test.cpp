// The program's binding to Strell, against real libraries on disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "binding/module_manager.h"

namespace fs = std::filesystem;

namespace {

// Global because the recorder is a plain function pointer without a context argument, and because
// events still arrive while the library unloads, after the binding is gone.
std::vector<std::string> g_events;
void Record(const char* event) { g_events.emplace_back(event); }

using SetRecorder = void (*)(void (*)(const char*));

// Starts recording what the fake Strell at `path` sees (events so far included).
void Listen(const fs::path& path)
{
    // Cleared before the recorder is set: setting it replays the earlier events, and those must
    // stay in the list.
    g_events.clear();
    auto set = reinterpret_cast<SetRecorder>(fixture::ExportOf(path, "FakeStrell_SetRecorder"));
    // In a helper a failed ASSERT leaves just the helper; the test itself runs on.
    ASSERT_NE(set, nullptr);
    set(&Record);
}

using Events = std::vector<std::string>;

}  // namespace

TEST(ModuleManagerTest, BindsARealStrellOnceAndUnbindsIt)
{
    fixture::TempDir dir;
    const fs::path strell = dir.Put(STRELL_LIBRARY, fixture::LibraryFile("Strell"));
    CModuleManager binding;
    // ASSERT rather than EXPECT, because the lines below call through the pointers checked here.
    ASSERT_EQ(binding.Bind(strell.native()), S_OK);
    ASSERT_NE(binding.m_hModule, nullptr);
    ASSERT_NE(binding.m_pfnGetComManager, nullptr);
    ASSERT_NE(binding.m_pComManager, nullptr);
    EXPECT_EQ(binding.m_pComManager->Initialize(nullptr), S_OK);

    // A second call changes nothing.
    const auto module = binding.m_hModule;
    const auto entry = binding.m_pfnGetComManager;
    const auto manager = binding.m_pComManager;
    // S_FALSE tells "already bound" from a fresh S_OK; the three comparisons show that nothing was
    // replaced.
    EXPECT_EQ(binding.Bind(strell.native()), S_FALSE);
    EXPECT_EQ(binding.m_hModule, module);
    EXPECT_EQ(binding.m_pfnGetComManager, entry);
    EXPECT_EQ(binding.m_pComManager, manager);

    binding.Unbind();
    EXPECT_EQ(binding.m_hModule, nullptr);
    EXPECT_EQ(binding.m_pfnGetComManager, nullptr);
    EXPECT_EQ(binding.m_pComManager, nullptr);
    // Also shows that the second Bind left no extra reference, which would keep the library mapped
    // after Unbind.
    EXPECT_FALSE(fixture::IsLoaded(strell));
}

// Covers a file that loads but lacks the export, a path with no file, and a name without a
// directory. All three must give E_FAIL and leave the binding empty.
TEST(ModuleManagerTest, ALibraryThatCannotServeLeavesNothingBound)
{
    fixture::TempDir dir;
    const fs::path noExport = dir.Put(FAKE_STRELL_NO_EXPORT, fixture::LibraryFile("Strell"));
    // clang-format off
    const struct {
        const char* name;
        plat::PathString path;
    } cases[] = {
        {"library without the export", noExport.native()},
        {"missing library", (dir / fixture::LibraryFile("Missing")).native()},
        {"bare name", kStrellLibrary},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new binding for each case, so one case's leftovers cannot affect the next.
        CModuleManager binding;
        EXPECT_EQ(binding.Bind(c.path), E_FAIL) << c.name;
        EXPECT_EQ(binding.m_hModule, nullptr) << c.name;
        EXPECT_EQ(binding.m_pfnGetComManager, nullptr) << c.name;
        EXPECT_EQ(binding.m_pComManager, nullptr) << c.name;
    }
    EXPECT_FALSE(fixture::IsLoaded(noExport)) << "freed once the export was found missing";
}

TEST(ModuleManagerTest, ShutdownReachesStrellInOrderAfterInitialize)
{
    fixture::TempDir dir;
    const fs::path strell = dir.Put(FAKE_STRELL_RECORDING, fixture::LibraryFile("Strell"));
    {
        // The inner scope destroys the binding before the events are compared, so a second
        // teardown by the destructor would show up as extra events.
        CModuleManager binding;
        ASSERT_EQ(binding.Bind(strell.native()), S_OK);
        // Possible only after Bind, as the recorder's setter is an export of the loaded library.
        // The GetComManager call made during Bind is still in the list, through the replay.
        Listen(strell);
        ASSERT_NE(binding.m_pComManager, nullptr);
        binding.m_pComManager->Initialize(nullptr);
        binding.Unbind();
        EXPECT_EQ(binding.m_pComManager, nullptr);
    }
    EXPECT_EQ(g_events, (Events{"GetComManager", "Initialize(0)", "Uninitialize", "Release", "unload"}));
}

TEST(ModuleManagerTest, AFailingExportKeepsStrellLoadedUntilShutdown)
{
    fixture::TempDir dir;
    const fs::path strell = dir.Put(FAKE_STRELL_FAILING, fixture::LibraryFile("Strell"));
    CModuleManager binding;
    // The export's own error code comes back, not E_FAIL. Unlike a library without the export,
    // this one stays loaded until Unbind.
    EXPECT_EQ(binding.Bind(strell.native()), E_NOINTERFACE);
    // Must come before Unbind, or the "unload" event would have no recorder to go to.
    Listen(strell);
    EXPECT_NE(binding.m_hModule, nullptr);
    EXPECT_EQ(binding.m_pComManager, nullptr);
    EXPECT_TRUE(fixture::IsLoaded(strell));

    binding.Unbind();
    EXPECT_FALSE(fixture::IsLoaded(strell));
    EXPECT_EQ(g_events, (Events{"GetComManager", "unload"})) << "no manager, so no Uninitialize or Release";
}

// Counterpart to the Unbind test above: here the destructor alone ends the binding, so the library
// is unloaded but Uninitialize and Release must not appear.
TEST(ModuleManagerTest, TheDestructorFreesAStillLoadedStrellWithoutTouchingTheManager)
{
    fixture::TempDir dir;
    const fs::path strell = dir.Put(FAKE_STRELL_RECORDING, fixture::LibraryFile("Strell"));
    {
        CModuleManager binding;
        ASSERT_EQ(binding.Bind(strell.native()), S_OK);
        Listen(strell);
    }
    EXPECT_FALSE(fixture::IsLoaded(strell));
    EXPECT_EQ(g_events, (Events{"GetComManager", "unload"}));
}

TEST(ModuleManagerTest, LoadComManagerLooksOnlyInTheProgramsDirectory)
{
    // The test program's own directory holds no Strell; the working directory does.
    ASSERT_FALSE(fs::exists(plat::ProgramDirectory() + kStrellLibrary));
    fixture::TempDir planted;
    const fs::path strell = planted.Put(STRELL_LIBRARY, fixture::LibraryFile("Strell"));
    // Declared after planted and so destroyed before it, while that directory object still exists.
    fixture::ScopedCwd cwd(planted.path());

    EXPECT_EQ(LoadComManager(), E_FAIL);
    // LoadComManager works on this shared binding, not on a local one, so the test checks that it
    // is still empty.
    EXPECT_EQ(theModuleManager.m_hModule, nullptr);
    EXPECT_EQ(theModuleManager.m_pComManager, nullptr);
    EXPECT_FALSE(fixture::IsLoaded(strell));
    UnloadComManager();  // nothing bound, nothing to do
}
