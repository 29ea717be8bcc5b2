// Test programs with the real Qt dialogs run on Qt's offscreen platform.
// With KORVEL_BIND_STRELL defined, Strell is bound from the program's own
// directory first, as the program does.
#include <gtest/gtest.h>

#include <QApplication>

#if defined(KORVEL_BIND_STRELL)
#include "binding/module_manager.h"
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
#if defined(KORVEL_BIND_STRELL)
    LoadComManager();
    if (theModuleManager.m_pComManager == nullptr) {
        std::fprintf(stderr, "no Strell beside the test program\n");
        return 1;
    }
    theModuleManager.m_pComManager->Initialize(nullptr);
#endif
    const int result = RUN_ALL_TESTS();
#if defined(KORVEL_BIND_STRELL)
    UnloadComManager();
#endif
    return result;
}
