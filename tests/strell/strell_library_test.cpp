// The real Strell library, loaded by the real loader from a directory laid
// out like an install, with test plug-ins beside it.
#include <gtest/gtest.h>

#include <string>

#include "components.h"
#include "fixture.h"
#include "icom_manager.h"
#include "platform/module.h"
#include "test_probe.h"

namespace fs = std::filesystem;

namespace {

const CLSID kBrisken = {0x00000000, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0xF5, 0x0D}};
const CLSID kRow1 = {0x6F17EA07, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0xF5, 0x0D}};
const CLSID kRow6 = {0x00000000, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0x00, 0x01}};

// Strell in a fresh directory, loaded, with its manager at hand.
class StrellInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir.Put(STRELL_LIBRARY, fixture::LibraryFile("Strell"));
        LoadStrell(m_dir / fixture::LibraryFile("Strell"));
    }

    void TearDown() override { plat::UnloadModule(m_strell); }

    void LoadStrell(const fs::path& path)
    {
        m_strell = plat::LoadModule(path.native());
        ASSERT_NE(m_strell, nullptr) << path;
        auto get = reinterpret_cast<PFN_GetComManager>(plat::ResolveExport(m_strell, kGetComManagerExport));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(IID_IComManager, reinterpret_cast<void**>(&m_manager)), S_OK);
    }

    void PutTaphel() { m_dir.Put(TEST_TAPHEL_LIBRARY, fixture::LibraryFile("Taphel")); }
    void PutBrisken() { m_dir.Put(TEST_BRISKEN_LIBRARY, fixture::LibraryFile("Brisken")); }
    fs::path Taphel() const { return m_dir / fixture::LibraryFile("Taphel"); }

    // Creates a probe for `clsid`; returns the result and fills tag and the class id the plug-in saw.
    HRESULT Probe(REFCLSID clsid, std::string* tag = nullptr, CLSID* seen = nullptr)
    {
        ITestProbe* probe = nullptr;
        const HRESULT hr =
            m_manager->CreateInstance(clsid, nullptr, 0, IID_ITestProbe, reinterpret_cast<void**>(&probe));
        if (probe != nullptr) {
            if (tag) *tag = probe->ModuleTag();
            if (seen) probe->RequestedClass(seen);
            probe->Release();
        }
        return hr;
    }

    template <typename Fn>
    Fn PluginExport(const char* name)
    {
        return reinterpret_cast<Fn>(fixture::ExportOf(Taphel(), name));
    }

    fixture::TempDir m_dir;
    plat::ModuleHandle m_strell = nullptr;
    IComManager* m_manager = nullptr;
};

}  // namespace

TEST_F(StrellInstall, RoutesListedIdsToTheirRowAndEverythingElseToRowZero)
{
    PutTaphel();
    PutBrisken();
    struct Case {
        const char* name;
        CLSID clsid;
        const char* tag;
    };
    std::vector<Case> cases = {
        {"transport (row 3)", CLSID_PacketTransport, "taphel"},
        {"hex reader (unlisted)", CLSID_HexFileReader, "taphel"},
        {"memory image (unlisted)", CLSID_MemoryImage, "taphel"},
        {"GUID_NULL (row 0)", GUID_NULL, "taphel"},
        {"row 1", kRow1, "taphel"},
        {"row 6", kRow6, "taphel"},
        {"Brisken (row 7)", kBrisken, "brisken"},
    };
    // Any single byte different from Brisken's id no longer reaches Brisken.
    for (int byte = 0; byte < 16; ++byte) {
        CLSID neighbour = kBrisken;
        reinterpret_cast<std::uint8_t*>(&neighbour)[byte] ^= 0x01;
        cases.push_back({"Brisken id with one byte changed", neighbour, "taphel"});
    }

    for (const auto& c : cases) {
        std::string tag;
        CLSID seen{};
        ASSERT_EQ(Probe(c.clsid, &tag, &seen), S_OK) << c.name;
        EXPECT_EQ(tag, c.tag) << c.name;
        EXPECT_TRUE(IsEqualGUID(seen, c.clsid)) << c.name << ": the plug-in must see the requested id";
    }
}

TEST_F(StrellInstall, EachEntryLoadsItsLibraryOnFirstUseAndOnlyOnce)
{
    PutTaphel();
    EXPECT_FALSE(fixture::IsLoaded(Taphel())) << "no plug-in is mapped while Strell attaches";

    for (int i = 0; i < 3; ++i) ASSERT_EQ(Probe(CLSID_PacketTransport), S_OK);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Probe(CLSID_HexFileReader), S_OK);
    // Row 3 and row 0 each hold one load of the same file; Ready rows load nothing more.
    EXPECT_EQ(fixture::DrainLoadCount(Taphel()), 2);
}

TEST_F(StrellInstall, ALibraryMissingAnExportIsRefusedFreedAndTriedAgainLater)
{
    m_dir.Put(TEST_TAPHEL_NO_REGISTER_LIBRARY, fixture::LibraryFile("Taphel"));
    void* out = this;
    EXPECT_EQ(m_manager->CreateInstance(CLSID_HexFileReader, nullptr, 0, IID_ITestProbe, &out), CO_E_ERRORINDLL);
    EXPECT_EQ(out, this);
    EXPECT_FALSE(fixture::IsLoaded(Taphel()));
    EXPECT_EQ(m_manager->GetClassObject(CLSID_HexFileReader, 0, nullptr, IID_IClassFactory, &out), CO_E_ERRORINDLL);
    EXPECT_FALSE(fixture::IsLoaded(Taphel()));

    // The entry went back to Registered: a repaired file is loaded afresh.
    PutTaphel();
    EXPECT_EQ(Probe(CLSID_HexFileReader), S_OK);
}

TEST_F(StrellInstall, AMissingLibraryFailsUntilTheFileIsInPlace)
{
    void* out = this;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m_manager->CreateInstance(CLSID_PacketTransport, nullptr, 0, IID_ITestProbe, &out), CO_E_DLLNOTFOUND);
        EXPECT_EQ(m_manager->GetClassObject(CLSID_PacketTransport, 0, nullptr, IID_IClassFactory, &out),
                  CO_E_DLLNOTFOUND);
    }
    EXPECT_EQ(out, this);
    // No Brisken ships: its row answers the same way.
    EXPECT_EQ(m_manager->CreateInstance(kBrisken, nullptr, 0, IID_ITestProbe, &out), CO_E_DLLNOTFOUND);

    PutTaphel();
    EXPECT_EQ(Probe(CLSID_PacketTransport), S_OK);
}

TEST_F(StrellInstall, ThePluginsOwnResultsComeBackUnchanged)
{
    PutTaphel();
    // A class no plug-in serves: the library's own code, never "not registered".
    EXPECT_EQ(Probe(CLSID_TestNoClassObject), CLASS_E_CLASSNOTAVAILABLE);

    ASSERT_EQ(Probe(CLSID_HexFileReader), S_OK);  // maps the library
    auto calls = PluginExport<PFN_TestPlugin_FactoryCalls>("TestPlugin_FactoryCalls");
    auto refs = PluginExport<PFN_TestPlugin_FactoryRefs>("TestPlugin_FactoryRefs");
    ASSERT_TRUE(calls && refs);
    const int callsBefore = calls();

    // A positive code from the class-object step is returned; the factory is not used.
    void* out = this;
    EXPECT_EQ(m_manager->CreateInstance(CLSID_TestPositiveClassObject, nullptr, 0, IID_ITestProbe, &out), S_FALSE);
    EXPECT_EQ(out, this);
    EXPECT_EQ(calls(), callsBefore);

    // The factory's own failure is returned, and the factory is released all the same.
    const int refsBefore = refs();
    EXPECT_EQ(m_manager->CreateInstance(CLSID_TestFactoryFails, nullptr, 0, IID_ITestProbe, &out), E_OUTOFMEMORY);
    EXPECT_EQ(calls(), callsBefore + 1);
    EXPECT_EQ(refs(), refsBefore);
}

TEST_F(StrellInstall, TheManagersFixedAnswers)
{
    PutTaphel();
    auto get = reinterpret_cast<PFN_GetComManager>(plat::ResolveExport(m_strell, kGetComManagerExport));
    void* asUnknown = nullptr;
    void* asManager = nullptr;
    EXPECT_EQ(get(IID_IUnknown, &asUnknown), S_OK);
    EXPECT_EQ(get(IID_IComManager, &asManager), S_OK);
    EXPECT_EQ(asUnknown, asManager);
    EXPECT_EQ(asManager, static_cast<void*>(m_manager));

    for (const IID& other : {IID_IClassFactory, IID_IPortFactory, IID_ITestProbe}) {
        void* out = this;
        EXPECT_EQ(get(other, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        out = this;
        EXPECT_EQ(m_manager->QueryInterface(other, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }

    for (int i = 0; i < 5; ++i) EXPECT_EQ(m_manager->Release(), 1u);
    EXPECT_EQ(m_manager->AddRef(), 2u);

    // Creation needs no Initialize, and survives Uninitialize.
    EXPECT_EQ(Probe(CLSID_PacketTransport), S_OK);
    EXPECT_EQ(m_manager->Initialize(nullptr), S_OK);
    EXPECT_EQ(m_manager->Uninitialize(), S_OK);
    EXPECT_EQ(m_manager->Uninitialize(), S_OK);
    EXPECT_EQ(Probe(CLSID_MemoryImage), S_OK);

    // The two unimplemented operations touch nothing they are given.
    std::uintptr_t cells[6] = {11, 22, 33, 44, 55, 66};
    auto at = [&](int i) { return reinterpret_cast<std::uintptr_t>(&cells[i]); };
    EXPECT_EQ(m_manager->InitializeEx(&cells[0], at(1)), E_NOTIMPL);
    EXPECT_EQ(m_manager->CreateInstanceEx(at(0), at(1), at(2), at(3), at(4), at(5)), E_NOTIMPL);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cells[i], std::uintptr_t(11 * (i + 1)));

    // The class object itself, asked for directly.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(m_manager->GetClassObject(CLSID_PacketTransport, 0, nullptr, IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_NE(factory, nullptr);
    factory->Release();
}

#if !defined(_WIN32)
TEST_F(StrellInstall, PluginsAreLookedForBesideStrellsRealFile)
{
    // Strell reached through a symlinked directory still finds its real neighbours.
    fixture::TempDir elsewhere;
    fs::create_symlink(m_dir.path(), elsewhere / "link");
    plat::UnloadModule(m_strell);
    LoadStrell(elsewhere / "link" / fixture::LibraryFile("Strell"));
    PutTaphel();
    EXPECT_EQ(Probe(CLSID_PacketTransport), S_OK);
    EXPECT_TRUE(fixture::IsLoaded(Taphel()));
}
#endif
