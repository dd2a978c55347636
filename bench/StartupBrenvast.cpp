// The program as shipped, reporting its first paint (see FirstPaint.h).
#include "FirstPaint.h"
#include "Startup.h"
#include "Unit1.h"

int main(int argc, char* argv[])
{
    return runBrenvast(argc, argv, [](TForm1& form) { reportFirstPaint(form); });
}
