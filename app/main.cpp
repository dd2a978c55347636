#include "Startup.h"

int main(int argc, char* argv[])
{
    return runBrenvast(argc, argv);
}
