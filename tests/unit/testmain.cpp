// The main of every unit test: the modules are set up the way the program
// sets them up before any test runs.
#include <gtest/gtest.h>

#include "modinit.h"

int main(int argc, char** argv)
{
    modules_init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
