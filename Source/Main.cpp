#include "TextFrontEnd.h"

#include <cstring>
#include <iostream>

int main (int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--text") == 0)
            return runTextFrontEnd (argc, argv);

    std::cerr << "quarn7-updater: the window is not yet available; use --text\n";
    return 2;
}
