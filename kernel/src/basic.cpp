// Start-up of the interpreter.
#include <cstdio>

int basic_main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "corvcore: not yet able to start\n");
    return 1;
}
