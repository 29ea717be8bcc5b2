// Test programs that run from the device fixture directory bind Strell the
// way the program does: from their own directory, once for the whole run.
#include <gtest/gtest.h>

#include "binding/module_manager.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    LoadComManager();
    if (theModuleManager.m_pComManager == nullptr) {
        std::fprintf(stderr, "no Strell beside the test program\n");
        return 1;
    }
    theModuleManager.m_pComManager->Initialize(nullptr);
    const int result = RUN_ALL_TESTS();
    UnloadComManager();
    return result;
}
