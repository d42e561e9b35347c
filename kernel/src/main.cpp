// Process entry: everything happens in basic_main.
#include "basic.h"

int main(int argc, char** argv)
{
    return basic_main(argc, argv);
}
