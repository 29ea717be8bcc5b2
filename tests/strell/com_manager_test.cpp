// The manager's table and routing, on an in-process instance.
#include <gtest/gtest.h>

#include "com_manager.h"
#include "fixture.h"

namespace {

const CLSID kBrisken = {0x00000000, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0xF5, 0x0D}};

#if defined(_WIN32)
const plat::PathString kStrellPath = L"C:\\opt\\korvel\\Strell.DLL";
const plat::PathString kDirectory = L"C:\\opt\\korvel\\";
const plat::PathString kTaphelPath = L"C:\\opt\\korvel\\Taphel.DLL";
const plat::PathString kBriskenPath = L"C:\\opt\\korvel\\Brisken.DLL";
// No usable directory: none, only a leading separator, or forward slashes only.
const plat::PathString kNoDirectory[] = {L"Strell.DLL", L"\\Strell.DLL", L"", L"C:/x/Strell.DLL"};
#else
const plat::PathString kStrellPath = "/opt/korvel/Strell.so";
// The directory keeps its trailing separator, so a file name can be appended to it directly.
const plat::PathString kDirectory = "/opt/korvel/";
const plat::PathString kTaphelPath = "/opt/korvel/Taphel.so";
const plat::PathString kBriskenPath = "/opt/korvel/Brisken.so";
// The backslash path counts as having no directory here, the mirror of the forward-slash path in
// the Windows list.
const plat::PathString kNoDirectory[] = {"Strell.so", "/Strell.so", "", "C:\\x\\Strell.DLL"};
#endif

}  // namespace

TEST(ComManagerTableTest, AttachBuildsTheEightRowsFromStrellsDirectory)
{
    CComManager manager;
    manager.OnProcessAttach(kStrellPath);
    EXPECT_EQ(manager.ModuleDirectory(), kDirectory);

    const auto& modules = manager.Modules();
    ASSERT_EQ(modules.size(), 8u);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        EXPECT_TRUE(IsEqualGUID(modules[i]->m_clsid, kClassTable[i].clsid)) << i;
        // Rows 0 to 6 name the same Taphel file, each in an entry of its own; only row 7 differs.
        EXPECT_TRUE(modules[i]->m_path == (i == 7 ? kBriskenPath : kTaphelPath)) << i;
        // Attaching fills the table and loads nothing, so the handles are still null.
        EXPECT_EQ(modules[i]->m_hModule, nullptr) << i;
    }
    EXPECT_TRUE(IsEqualGUID(modules[0]->m_clsid, GUID_NULL));
    EXPECT_TRUE(IsEqualGUID(modules[3]->m_clsid, CLSID_PacketTransport));
    EXPECT_TRUE(IsEqualGUID(modules[7]->m_clsid, kBrisken));
}

TEST(ComManagerTableTest, FindModuleTakesTheLowestMatchAndFallsBackToRowZero)
{
    CComManager manager;
    manager.OnProcessAttach(kStrellPath);
    EXPECT_EQ(manager.FindModule(CLSID_PacketTransport), 3u);
    EXPECT_EQ(manager.FindModule(kBrisken), 7u);
    EXPECT_EQ(manager.FindModule(GUID_NULL), 0u);
    // Row 0 is also the answer for an id that is not listed, so an index of 0 does not prove a
    // match.
    EXPECT_EQ(manager.FindModule(CLSID_HexFileReader), 0u);
    EXPECT_EQ(manager.FindModule(CLSID_MemoryImage), 0u);

    // The table already has rows 0 to 7, so these become rows 8 and 9. The same id gave 0 before;
    // now the search from the front must stop at 8.
    manager.AddModule(CLSID_HexFileReader, kDirectory + PLAT_TEXT("Later"));
    manager.AddModule(CLSID_HexFileReader, kDirectory + PLAT_TEXT("Shadowed"));
    EXPECT_EQ(manager.FindModule(CLSID_HexFileReader), 8u);
}

TEST(ComManagerTableTest, AStrellPathWithoutDirectoryNeverLoadsByBareName)
{
    fixture::TempDir planted;
    // The library lies in the current directory under the very name the table will hold, so a load
    // that looked there would succeed and show up below.
    planted.Put(TEST_TAPHEL_LIBRARY, fixture::LibraryFile("Taphel"));
    fixture::ScopedCwd cwd(planted.path());

    for (const plat::PathString& ownPath : kNoDirectory) {
        CComManager manager;
        manager.OnProcessAttach(ownPath);
        ASSERT_EQ(manager.Modules().size(), 8u);
        EXPECT_TRUE(manager.Modules()[0]->m_path == PLAT_LIBRARY("Taphel")) << plat::ToUtf8(ownPath);

        // A non-null start value tells an untouched out pointer from one cleared to null.
        void* out = &manager;
        EXPECT_EQ(manager.GetClassObject(GUID_NULL, 0, nullptr, IID_IClassFactory, &out), CO_E_DLLNOTFOUND);
        EXPECT_EQ(out, &manager);
    }
    // The error code alone would not show a library that was mapped and then left loaded.
    EXPECT_FALSE(fixture::IsLoaded(planted / fixture::LibraryFile("Taphel")));
}

TEST(ComManagerTableTest, AnEmptyTableAnswersClassNotRegistered)
{
    // Without OnProcessAttach there is not even a row 0 to fall back on, hence "not registered"
    // and not "library not found".
    CComManager manager;
    void* out = &manager;
    EXPECT_EQ(manager.GetClassObject(CLSID_PacketTransport, 0, nullptr, IID_IClassFactory, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(manager.CreateInstance(CLSID_PacketTransport, nullptr, 0, IID_IPortFactory, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, &manager);
}
